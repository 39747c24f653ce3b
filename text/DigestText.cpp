/*
 * Turns digest header values into lists of algorithm and raw bytes, and converts between bytes and
 * their hex or base64 text. Both header readers go through one template: the value is split at
 * commas, each piece at its first "=", the left side is looked up as an algorithm and the right
 * side goes to the decoder the reader passed in. A piece that fails a step is dropped without
 * affecting the others, so a bad header gives a short or empty list, not an error.
 */
#include "DigestText.h"

#include <openssl/evp.h>

#include "Text.h"

namespace tessel::text {

namespace {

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

// Members of a comma-separated list, commas inside quoted strings left alone.
std::vector<std::string_view> list_members(std::string_view value) {
  // These views point into value's buffer, which must outlive them. An empty value or a trailing
  // comma yields an empty member, which members() drops because it has no "=".
  std::vector<std::string_view> members;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (quoted && value[i] == '\\') {
      // Inside quotes a backslash takes the next character with it, so \" does not end the quoted
      // string.
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    } else if (value[i] == ',' && !quoted) {
      members.push_back(trim(value.substr(start, i - start)));
      start = i + 1;
    }
  }
  members.push_back(trim(value.substr(start)));
  return members;
}

// The members "algorithm=value" of a header field, each value turned into its bytes by decode;
// unknown algorithms and values of the wrong size are left out.
template <typename Decode>
std::vector<Digest> members(std::string_view value, Decode decode) {
  std::vector<Digest> digests;
  for (std::string_view member : list_members(value)) {
    // The first "=" separates name and value; later ones are base64 padding, so "md5=ab==" splits
    // into "md5" and "ab==".
    const auto eq = member.find('=');
    if (eq == std::string_view::npos)
      continue;
    const auto algorithm = hash_algorithm(trim(member.substr(0, eq)));
    if (!algorithm)
      continue;
    auto bytes = decode(trim(member.substr(eq + 1)));
    // This check makes every Digest built here hold exactly as many bytes as its algorithm
    // produces; an md5 value that decodes to 20 bytes is dropped.
    if (!bytes || bytes->size() != hash_size(*algorithm))
      continue;
    digests.push_back(Digest{*algorithm, std::move(*bytes)});
  }
  return digests;
}

}  // namespace

std::optional<HashAlgorithm> hash_algorithm(std::string_view name) {
  const std::string n = lower(name);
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

const EVP_MD *hash_md(HashAlgorithm algorithm) {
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

std::size_t hash_size(HashAlgorithm algorithm) {
  return static_cast<std::size_t>(EVP_MD_get_size(hash_md(algorithm)));
}

std::optional<std::vector<unsigned char>> decode_hex(std::string_view text) {
  // An even length keeps text[i + 1] in range below. Empty text passes and gives an empty vector,
  // not nullopt.
  if (text.size() % 2 != 0)
    return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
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
  // One character left over after groups of four carries 6 bits, too few for a byte. Padding may
  // be missing, but if present it must complete a group: "TWE=" has 3 + 1 characters and passes,
  // "TWE==" does not.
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
    // At most 6 bits wait here before a character adds 6 more, so one byte per turn is enough.
    // "TWE" gives 19, 22, 4: after 12 bits 1238 >> 4 is 0x4D, after the third character 0x61
    // follows, and the last 2 bits are dropped.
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

std::vector<Digest> digest_members(std::string_view value) {
  return members(value, [](std::string_view item) { return decode_base64(item); });
}

std::vector<Digest> repr_digest_members(std::string_view value) {
  return members(value, [](std::string_view item) -> std::optional<std::vector<unsigned char>> {
    item = trim(item.substr(0, item.find(';')));  // parameters say nothing we use
    // The length test comes first because a lone ":" is both front and back, and size() - 2 would
    // wrap around.
    if (item.size() < 2 || item.front() != ':' || item.back() != ':')
      return std::nullopt;
    return decode_base64(item.substr(1, item.size() - 2));
  });
}

}  // namespace tessel::text
