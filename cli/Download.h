// One download from the command line: the library's transfers, the join, the checks, and the
// file taking its place.
#pragma once

#include <string>

#include "Options.h"

struct DownloadResult {
  int status = kExitOk;
  std::string reason;  // the first error, for the summary of a list; empty on success
};

// Downloads url (which has a scheme) as options say. Errors are printed on standard error, one
// line each; progress goes to standard error unless options.quiet.
DownloadResult run_download(const Options &options, const std::string &url);
