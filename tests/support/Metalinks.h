#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::test {

// The bytes' sha-256 in lowercase hex, as a Metalink and a --checksum give it.
std::string sha256_hex(std::string_view bytes);

// One <file> of a Metalink 4 document.
struct MetalinkFile {
  std::string name;
  std::string body;               // gives its <size> and sha-256 <hash>; empty: neither
  std::vector<std::string> urls;  // by priority
  std::size_t piece = 0;          // length of its sha-256 <pieces>; 0: none
  std::string sha256 = {};        // the <hash> given instead of the body's
};

// A Metalink 4 document of the files, in order.
std::string metalink_document(const std::vector<MetalinkFile> &files);

}  // namespace tessel::test
