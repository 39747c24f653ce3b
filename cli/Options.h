// The command line of tessel-get.
#pragma once

#include <string>
#include <vector>

struct Options {
  std::string url;
  std::string output;  // the destination; never empty once parsing succeeded
  int connections = 5;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Exit statuses, in the manner of wget's: scripts can tell a typo from a dead server.
enum ExitStatus {
  kExitOk = 0,
  kExitGeneric = 1,
  kExitUsage = 2,
  kExitFileIo = 3,
  kExitNetwork = 4,
  kExitServer = 8,
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line was understood
};

ParseResult parse_options(const std::vector<std::string> &args);

std::string usage_text();
