// One download from the command line: the engine's options for it, and its outcome as lines
// and an exit status.
#pragma once

#include <string>

#include "DownloadSession.h"
#include "Options.h"
#include "qnengine.h"

class Display;

struct DownloadResult {
  int status = kExitOk;
  std::string reason;        // the first error, for the summary of a list; empty on success
  bool stopped = false;      // a signal stopped it
  bool already = false;      // complete from an earlier run: nothing was fetched
  bool not_started = false;  // a signal came before its turn
  bool metalink = false;     // the URL serves a Metalink: its files are the downloads, not it
};

// What every download of the command line asks of the engine.
qn::Options engine_options(const Options &options);

// Prints what became of a download (its errors, what is kept, or the line of the saved file)
// and gives its status. seconds: how long it ran.
DownloadResult report_result(const Options &options, const SessionResult &result, double seconds,
                             Display &display);
