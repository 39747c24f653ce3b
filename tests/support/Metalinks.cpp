/*
 * Builds Metalink 4 documents for tests, with sizes and SHA-256 hashes worked out from the given
 * bodies. Names, URLs and a given hash are inserted as they are, so they must already be valid
 * inside XML.
 */
#include "Metalinks.h"

#include <openssl/evp.h>

namespace tessel::test {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xaf becomes "af".
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

std::string metalink_document(const std::vector<MetalinkFile> &files) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
  for (const MetalinkFile &f : files) {
    xml += " <file name=\"" + f.name + "\">\n";
    if (!f.body.empty())
      xml += "  <size>" + std::to_string(f.body.size()) + "</size>\n  <hash type=\"sha-256\">" +
             (f.sha256.empty() ? sha256_hex(f.body) : f.sha256) + "</hash>\n";
    if (f.piece > 0) {
      xml += "  <pieces length=\"" + std::to_string(f.piece) + "\" type=\"sha-256\">\n";
      // The last piece may be shorter, since substr stops at the end: a body of 10 bytes in pieces
      // of 4 gives hashes over 4, 4 and 2 bytes.
      for (std::size_t at = 0; at < f.body.size(); at += f.piece)
        xml += "   <hash>" + sha256_hex(std::string_view(f.body).substr(at, f.piece)) + "</hash>\n";
      xml += "  </pieces>\n";
    }
    // Priorities count from 1, and in Metalink the lowest number is preferred, so the first URL
    // comes first.
    for (std::size_t i = 0; i < f.urls.size(); ++i)
      xml += "  <url priority=\"" + std::to_string(i + 1) + "\">" + f.urls[i] + "</url>\n";
    xml += " </file>\n";
  }
  return xml + "</metalink>\n";
}

}  // namespace tessel::test
