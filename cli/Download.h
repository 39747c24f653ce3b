// One download from the command line: the session around the transfers, its progress on
// standard error, and its outcome as a line and an exit status.
#pragma once

#include <string>

#include "Options.h"

struct DownloadResult {
  int status = kExitOk;
  std::string reason;  // the first error, for the summary of a list; empty on success
  bool stopped = false;  // a signal stopped it: the list goes no further
};

// Downloads url (which has a scheme) as options say. Errors are printed on standard error, one
// line each; progress goes to standard error unless options.quiet.
DownloadResult run_download(const Options &options, const std::string &url);

// The signal that stopped a download (SIGINT, SIGTERM, SIGHUP), or 0. The program ends by it
// once it has said what was kept.
int stop_signal();
