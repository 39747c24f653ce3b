// Metalink 4 documents (RFC 5854) for front ends: the files one describes, as the options of
// their downloads. The document is untrusted input: it is read without network access or a
// document type, within fixed bounds, and every name it gives is a safe relative path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qnengine.h"

namespace qn {

// One file of a Metalink, ready for Options.
struct MetalinkEntry {
  // A relative path of plain components ("image.iso", "docs/readme.txt"): never absolute,
  // never with "..", "." or an empty component. Front ends still reduce it to a file name.
  std::string name;
  std::int64_t size = -1;           // -1: not given
  std::vector<Mirror> urls;         // by priority, first choice first
  std::vector<FileDigest> digests;  // of the whole file, strongest first
  PieceHashList pieces;             // the strongest set given; algorithm empty when none
};

struct MetalinkDocument {
  bool ok = false;
  std::string error;  // on failure: what is wrong with the document
  std::vector<MetalinkEntry> files;
};

// The most bytes a Metalink document may have; a longer one is refused unread.
std::size_t metalink_max_bytes();

// Reads a whole Metalink 4 document. A file without any http, https or ftp URL is an error, as
// is a document that is not well-formed Metalink 4 or describes no file.
MetalinkDocument read_metalink(std::string_view document);

// "application/metalink4+xml", with parameters or not, in any case.
bool is_metalink_type(std::string_view content_type);
// A file name ending in ".meta4" (any case).
bool is_metalink_name(std::string_view file_name);

}  // namespace qn
