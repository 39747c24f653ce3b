// Metalink 4 documents given to tessel-get, as a file or a URL: read, and made into the
// downloads of the files they describe.
#pragma once

#include <string>
#include <vector>

#include "Batch.h"
#include "Options.h"

class Display;

struct MetalinkTargets {
  std::vector<Target> targets;  // one per file, in the document's order
  std::string error;            // empty when the document was read
  int status = kExitOk;         // the exit status the error calls for
};

// Whether a command-line argument is a Metalink file on this machine: with -M any existing
// file, otherwise a name ending in ".meta4" that does not start with a scheme.
bool is_metalink_file_argument(const Options &options, const std::string &argument);

// A Metalink file: an unreadable or bad one is an error of the command line.
MetalinkTargets read_metalink_file(const std::string &path);

// The Metalink url serves, fetched with the command's request options into a temporary folder
// (never into the destination) and removed once read. A failed fetch has the status it would
// have as a download; a document that is no Metalink is the server's error.
MetalinkTargets fetch_metalink(const Options &options, const std::string &url, Display &display);
