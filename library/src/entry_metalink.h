// The C export's side of Metalink files: a document on disk read within the reader's bounds, and
// one of its files made into the options of a download.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qnengine.h"
#include "qnmetalink.h"

namespace qn {

// Reads the Metalink file at path; false with a text naming the file and what is wrong.
bool load_metalink_file(const std::string &path, MetalinkDocument &document, std::string &error);

// The http and https URLs of a file, in the Metalink's order of priority.
std::vector<Mirror> fetchable_urls(const MetalinkEntry &file);

// Sets the source, mirrors, size, digests and piece hashes of options from file: false, with
// the reason, when it has no URL the export can fetch from.
bool apply_metalink_file(const MetalinkEntry &file, Options &options, std::string &error);

}  // namespace qn
