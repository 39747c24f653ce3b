// One download from the command line: the library's transfers, then the join.
#pragma once

#include "Options.h"

// Runs the download that options describe and returns the exit status. Errors are printed on
// standard error, one line each; progress goes to standard error when it is a terminal.
int run_download(const Options &options);
