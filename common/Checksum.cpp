#include "Checksum.h"

#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "FileStream.h"
#include "Text.h"

namespace {

using tessel::text::hex_value;
using tessel::text::lower;
using tessel::text::trim;

const EVP_MD *evp_of(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Md5:
      return EVP_md5();
    case DigestAlgorithm::Sha1:
      return EVP_sha1();
    case DigestAlgorithm::Sha256:
      return EVP_sha256();
    case DigestAlgorithm::Sha512:
      return EVP_sha512();
  }
  return nullptr;
}

int base64_value(char c) {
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

// The members of a structured-field dictionary, split at the commas outside quoted strings.
std::vector<std::string_view> dictionary_members(std::string_view value) {
  std::vector<std::string_view> members;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      members.push_back(trim(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  members.push_back(trim(value.substr(start)));
  return members;
}

}  // namespace

std::optional<DigestAlgorithm> digest_algorithm(std::string_view name) {
  const std::string n = lower(name);
  if (n == "md5")
    return DigestAlgorithm::Md5;
  if (n == "sha-1" || n == "sha1")
    return DigestAlgorithm::Sha1;
  if (n == "sha-256" || n == "sha256")
    return DigestAlgorithm::Sha256;
  if (n == "sha-512" || n == "sha512")
    return DigestAlgorithm::Sha512;
  return std::nullopt;
}

std::string digest_name(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::Md5:
      return "md5";
    case DigestAlgorithm::Sha1:
      return "sha-1";
    case DigestAlgorithm::Sha256:
      return "sha-256";
    case DigestAlgorithm::Sha512:
      return "sha-512";
  }
  return "?";
}

std::size_t digest_size(DigestAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(evp_of(algorithm)));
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
  ExpectedDigest digest{*algorithm, {}};
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0)
      break;
    digest.bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  if (hex.size() != 2 * size || digest.bytes.size() != size) {
    error = "wants " + std::to_string(2 * size) + " hex digits for " + digest_name(*algorithm) +
            ", not '" + std::string(hex) + "'";
    return std::nullopt;
  }
  return digest;
}

std::vector<ExpectedDigest> parse_repr_digests(std::string_view value) {
  std::optional<ExpectedDigest> sha512, sha256;
  for (std::string_view member : dictionary_members(value)) {
    const auto eq = member.find('=');
    if (eq == std::string_view::npos)
      continue;
    const auto algorithm = digest_algorithm(trim(member.substr(0, eq)));
    // md5 and sha-1 are not registered for Repr-Digest: they would prove little.
    if (!algorithm || (*algorithm != DigestAlgorithm::Sha256 &&
                       *algorithm != DigestAlgorithm::Sha512))
      continue;
    std::string_view item = trim(member.substr(eq + 1));
    item = item.substr(0, item.find(';'));  // parameters say nothing we use
    if (item.size() < 2 || item.front() != ':' || item.back() != ':')
      continue;
    auto bytes = base64_decode(item.substr(1, item.size() - 2));
    if (!bytes || bytes->size() != digest_size(*algorithm))
      continue;
    (*algorithm == DigestAlgorithm::Sha512 ? sha512 : sha256) =
        ExpectedDigest{*algorithm, std::move(*bytes)};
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
  EVP_DigestInit_ex(ctx.get(), evp_of(algorithm), nullptr);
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

std::string to_hex(const std::vector<unsigned char> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=')
    text.remove_suffix(1);
  if (text.size() % 4 == 1)
    return std::nullopt;
  std::vector<unsigned char> out;
  unsigned int bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0)
      return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned int>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return out;
}
