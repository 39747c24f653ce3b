// tessel-get --enable-rpc: a queue of downloads that clients of aria2's JSON-RPC interface fill
// and drive, kept across runs in the window's list format, until a signal or aria2.shutdown.
#pragma once

#include "Options.h"

// Runs until stopped; the exit status.
int run_daemon(const Options &options);
