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

// The order in which the file's http and https URLs are asked first: the one a resume state at
// state_path was written for (its download continues only from that URL), then the others by
// the Metalink's priority.
std::vector<Mirror> metalink_source_order(const MetalinkEntry &file, const std::string &state_path);

// The options of the file's download with order[first] as the URL asked first and every other
// URL of order as a mirror; its size, digests and piece hashes.
Options metalink_options(const MetalinkEntry &file, const std::vector<Mirror> &order,
                         std::size_t first);

}  // namespace qn
