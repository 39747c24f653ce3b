#include "digest.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace qn {

namespace {

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  c = lower_ascii(c);
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

const EVP_MD *evp_of(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5:
      return EVP_md5();
    case HashAlgorithm::Sha1:
      return EVP_sha1();
    case HashAlgorithm::Sha256:
      return EVP_sha256();
    case HashAlgorithm::Sha384:
      return EVP_sha384();
    case HashAlgorithm::Sha512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

}  // namespace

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

// Members of a comma-separated list, commas inside quoted strings left alone.
std::vector<std::string_view> list_members(std::string_view value) {
  std::vector<std::string_view> members;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (quoted && value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ',' && !quoted) {
      members.push_back(trim_space(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  members.push_back(trim_space(value.substr(start)));
  return members;
}

void add_unique(std::vector<Digest> &digests, Digest digest) {
  for (const Digest &d : digests)
    if (d.algorithm == digest.algorithm)
      return;  // the first of an algorithm counts, as with repeated header fields
  digests.push_back(std::move(digest));
}

}  // namespace

std::optional<HashAlgorithm> hash_algorithm(std::string_view name) {
  std::string n;
  for (char c : name)
    n += lower_ascii(c);
  if (n == "md5")
    return HashAlgorithm::Md5;
  // "sha" is RFC 3230's name for SHA-1.
  if (n == "sha-1" || n == "sha1" || n == "sha")
    return HashAlgorithm::Sha1;
  if (n == "sha-256" || n == "sha256")
    return HashAlgorithm::Sha256;
  if (n == "sha-384" || n == "sha384")
    return HashAlgorithm::Sha384;
  if (n == "sha-512" || n == "sha512")
    return HashAlgorithm::Sha512;
  return std::nullopt;
}

std::string hash_name(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Md5:
      return "md5";
    case HashAlgorithm::Sha1:
      return "sha-1";
    case HashAlgorithm::Sha256:
      return "sha-256";
    case HashAlgorithm::Sha384:
      return "sha-384";
    case HashAlgorithm::Sha512:
      return "sha-512";
  }
  return "?";
}

std::size_t hash_size(HashAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(evp_of(algorithm)));
}

std::optional<std::vector<unsigned char>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=' && padding < 2) {
    text.remove_suffix(1);
    ++padding;
  }
  if (text.size() % 4 == 1 || (padding > 0 && (text.size() + padding) % 4 != 0))
    return std::nullopt;
  std::vector<unsigned char> out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = base64_digit(c);
    if (v < 0)
      return std::nullopt;
    bits = ((bits << 6) | static_cast<unsigned int>(v)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string hex_text(const std::vector<unsigned char> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

namespace {

// The members "algorithm=value" of a header field, each value turned into its bytes by decode;
// unknown algorithms and values of the wrong size are left out.
template <typename Decode>
std::vector<Digest> parse_members(std::string_view value, Decode decode) {
  std::vector<Digest> digests;
  for (std::string_view member : list_members(value)) {
    const auto eq = member.find('=');
    if (eq == std::string_view::npos)
      continue;
    const auto algorithm = hash_algorithm(trim_space(member.substr(0, eq)));
    if (!algorithm)
      continue;
    auto bytes = decode(trim_space(member.substr(eq + 1)));
    if (!bytes || bytes->size() != hash_size(*algorithm))
      continue;
    add_unique(digests, Digest{*algorithm, std::move(*bytes)});
  }
  return digests;
}

}  // namespace

std::vector<Digest> parse_digest_header(std::string_view value) {
  return parse_members(value, [](std::string_view item) { return decode_base64(item); });
}

std::vector<Digest> parse_repr_digest_header(std::string_view value) {
  return parse_members(
      value, [](std::string_view item) -> std::optional<std::vector<unsigned char>> {
        item = trim_space(item.substr(0, item.find(';')));  // parameters say nothing we use
        if (item.size() < 2 || item.front() != ':' || item.back() != ':')
          return std::nullopt;
        return decode_base64(item.substr(1, item.size() - 2));
      });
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
  if (!ctx || EVP_DigestInit_ex(ctx.get(), evp_of(algorithm), nullptr) != 1) {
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
