// The downloads of one tessel-get command, up to --max-concurrent at once in one engine session
// (shared connections, one per-host budget, one rate limit), each ending as it would alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Download.h"
#include "Options.h"

// One download of the command: its URL and what else is known of the file.
struct Target {
  std::string url;                  // with its scheme
  std::vector<qn::Mirror> mirrors;  // more sources of the same file
  // A Metalink's: the file's name (empty: the server's or the URL's), size, digests and piece
  // hashes. A URL of a Metalink that serves a Metalink is downloaded as it is.
  bool from_metalink = false;
  std::string name;
  std::int64_t size = -1;
  std::vector<qn::FileDigest> digests;
  qn::PieceHashList pieces;
};

// Runs every target and gives each one's result, in order. A signal stops the running ones,
// each keeping its state, and starts no more: those get `stopped` too. A URL that turns out to
// serve a Metalink is stopped before its bytes are kept, and its result says so.
std::vector<DownloadResult> run_batch(const Options &options, const std::vector<Target> &targets,
                                      Display &display);

// The signal that stopped the downloads (SIGINT, SIGTERM, SIGHUP), or 0. The program ends by it
// once it has said what was kept.
int stop_signal();
