// A server's Repr-Digest, and the --checksum ALGO=HEX the user types: what they yield is a
// digest we can check, of its algorithm's length, and exactly the bytes written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Checksum.h"
#include "FuzzCheck.h"

namespace {

std::string base64(const std::vector<unsigned char> &bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k)
      group = group << 8 | (k < n ? bytes[i + k] : 0);
    for (std::size_t k = 0; k < 4; ++k)
      out += k <= n ? digits[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string value = fuzz::text(data, size);

  if (const auto digest = parse_repr_digest(value)) {
    // md5 and sha-1 prove too little to be taken from a server.
    FUZZ_CHECK(digest->algorithm == DigestAlgorithm::Sha256 ||
                   digest->algorithm == DigestAlgorithm::Sha512,
               value);
    FUZZ_CHECK(digest->bytes.size() == digest_size(digest->algorithm), value);
    // The value names the bytes taken, in the canonical spelling or another the decoder takes.
    const std::string member = digest_name(digest->algorithm) + "=:" + base64(digest->bytes) + ":";
    const auto again = parse_repr_digest(member);
    FUZZ_CHECK(again && again->bytes == digest->bytes, value);
  }

  // Whatever the bytes, their base64 reads back as them, with and without padding.
  const std::vector<unsigned char> bytes(data, data + size);
  std::string encoded = base64(bytes);
  const auto decoded = base64_decode(encoded);
  FUZZ_CHECK(decoded && *decoded == bytes, value);
  encoded.erase(encoded.find_last_not_of('=') + 1);
  const auto unpadded = base64_decode(encoded);
  FUZZ_CHECK(unpadded && *unpadded == bytes, value);
  if (const auto any = base64_decode(value))
    FUZZ_CHECK(any->size() * 4 <= value.size() * 3, value);

  std::string why;
  if (const auto checksum = parse_checksum(value, why)) {
    FUZZ_CHECK(checksum->bytes.size() == digest_size(checksum->algorithm), value);
    FUZZ_CHECK(to_hex(checksum->bytes) == lower(value.substr(value.find('=') + 1)), value);
  } else {
    FUZZ_CHECK(!why.empty(), value);
  }
  return 0;
}
