#include "Checksum.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "FileStream.h"
#include "Text.h"

using tessel::text::lower;

std::optional<DigestAlgorithm> digest_algorithm(std::string_view name) {
  const auto algorithm = tessel::text::hash_algorithm(name);
  // Only the four names the option lists: not RFC 3230's bare "sha", nor sha-384.
  if (!algorithm || *algorithm == DigestAlgorithm::Sha384 || lower(name) == "sha")
    return std::nullopt;
  return algorithm;
}

std::optional<ExpectedDigest> parse_checksum(std::string_view text, std::string &error) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    error = "wants ALGO=HEX (sha-256, sha-512, sha-1 or md5), not '" + std::string(text) + "'";
    return std::nullopt;
  }
  const std::string_view name = text.substr(0, eq), hex = text.substr(eq + 1);
  const auto algorithm = digest_algorithm(name);
  if (!algorithm) {
    error = "knows sha-256, sha-512, sha-1 and md5, not '" + std::string(name) + "'";
    return std::nullopt;
  }
  const std::size_t size = digest_size(*algorithm);
  auto bytes = tessel::text::decode_hex(hex);
  if (!bytes || bytes->size() != size) {
    error = "wants " + std::to_string(2 * size) + " hex digits for " + digest_name(*algorithm) +
            ", not '" + std::string(hex) + "'";
    return std::nullopt;
  }
  return ExpectedDigest{*algorithm, std::move(*bytes)};
}

std::vector<ExpectedDigest> parse_repr_digests(std::string_view value) {
  std::optional<ExpectedDigest> sha512, sha256;
  for (ExpectedDigest &d : tessel::text::repr_digest_members(value)) {
    // md5 and sha-1 are not registered for Repr-Digest: they would prove little.
    if (d.algorithm == DigestAlgorithm::Sha512)
      sha512 = std::move(d);
    else if (d.algorithm == DigestAlgorithm::Sha256)
      sha256 = std::move(d);
  }
  std::vector<ExpectedDigest> all;
  for (auto *d : {&sha512, &sha256})
    if (*d)
      all.push_back(std::move(**d));
  return all;
}

std::optional<ExpectedDigest> parse_repr_digest(std::string_view value) {
  auto all = parse_repr_digests(value);
  if (all.empty())
    return std::nullopt;
  return std::move(all.front());
}

std::vector<unsigned char> file_digest(const std::string &path, DigestAlgorithm algorithm) {
  const auto fail = [&](int err) {
    throw EReadError("Stream read error: " + ExpandFileName(path) + ": " + std::strerror(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    fail(errno);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), tessel::text::hash_md(algorithm), nullptr);
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      fail(err);
    }
    if (n == 0)
      break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::vector<unsigned char> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);
  digest.resize(size);
  return digest;
}
