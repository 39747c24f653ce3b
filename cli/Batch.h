// The downloads of one tessel-get command, up to --max-concurrent at once in one engine session
// (shared connections, one per-host budget, one rate limit), each ending as it would alone.
#pragma once

#include <string>
#include <vector>

#include "Download.h"
#include "Options.h"

// Runs every URL (each with its scheme) and gives each one's result, in order. A signal stops
// the running ones, each keeping its state, and starts no more: those get `stopped` too.
std::vector<DownloadResult> run_batch(const Options &options, const std::vector<std::string> &urls,
                                      Display &display);

// The signal that stopped the downloads (SIGINT, SIGTERM, SIGHUP), or 0. The program ends by it
// once it has said what was kept.
int stop_signal();
