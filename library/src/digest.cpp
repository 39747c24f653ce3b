#include "digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qn {

int hash_strength(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5:
      return 0;
    case HashAlgorithm::Sha1:
      return 1;
    case HashAlgorithm::Sha256:
      return 2;
    case HashAlgorithm::Sha384:
      return 3;
    case HashAlgorithm::Sha512:
      return 4;
  }
  return 0;
}

namespace {

// The first member of an algorithm counts, as with repeated header fields.
std::vector<Digest> first_of_each(std::vector<Digest> members) {
  std::vector<Digest> digests;
  for (Digest &d : members)
    if (std::none_of(digests.begin(), digests.end(),
                     [&](const Digest &kept) { return kept.algorithm == d.algorithm; }))
      digests.push_back(std::move(d));
  return digests;
}

}  // namespace

std::vector<Digest> parse_digest_header(std::string_view value) {
  return first_of_each(tessel::text::digest_members(value));
}

std::vector<Digest> parse_repr_digest_header(std::string_view value) {
  return first_of_each(tessel::text::repr_digest_members(value));
}

const Digest *strongest(const std::vector<Digest> &digests) {
  const Digest *best = nullptr;
  for (const Digest &d : digests)
    if (!best || hash_strength(d.algorithm) > hash_strength(best->algorithm))
      best = &d;
  return best;
}

bool digests_conflict(const std::vector<Digest> &a, const std::vector<Digest> &b) {
  for (const Digest &x : a)
    for (const Digest &y : b)
      if (x.algorithm == y.algorithm && x.bytes != y.bytes)
        return true;
  return false;
}

bool hash_spans_range(const FileSpans &spans, std::int64_t pos, std::int64_t size,
                      HashAlgorithm algorithm, std::vector<unsigned char> &out,
                      std::string &error) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), tessel::text::hash_md(algorithm), nullptr) != 1) {
    error = "cannot start a " + hash_name(algorithm) + " digest";
    return false;
  }
  if (spans.fds.empty() || spans.fds.size() != spans.firsts.size()) {
    error = "no file to read";
    return false;
  }
  std::vector<unsigned char> buffer(std::min<std::int64_t>(size, 1 << 20) + 1);
  std::int64_t done = 0;
  std::size_t span = 0;
  while (done < size) {
    const std::int64_t at = pos + done;
    while (span + 1 < spans.firsts.size() && spans.firsts[span + 1] <= at)
      ++span;
    // A read stops where the next span begins: its bytes are in another file.
    std::int64_t room = size - done;
    if (span + 1 < spans.firsts.size())
      room = std::min(room, spans.firsts[span + 1] - at);
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(room, static_cast<std::int64_t>(buffer.size())));
    const ssize_t n = ::pread(spans.fds[span], buffer.data(), want, at - spans.firsts[span]);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      error = "the file ends before the piece does";
      return false;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    done += n;
  }
  out.assign(EVP_MAX_MD_SIZE, 0);
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &length);
  out.resize(length);
  return true;
}

}  // namespace qn
