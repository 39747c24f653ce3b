// The command line of tessel-get.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Checksum.h"

struct Options {
  std::vector<std::string> urls;  // as given, in order; -i adds its lines after these
  int connections = 5;
  std::string output;     // -o: a file, a folder ("dir/" or an existing one), or "-"
  std::string directory;  // -d
  bool overwrite = false;
  bool resume = true;      // -c / --no-continue
  std::string input_file;  // -i; "-" is standard input
  std::optional<ExpectedDigest> checksum;
  std::int64_t min_split = 0;  // 0: the engine measures it
  std::vector<std::string> mirrors;  // --mirror: more sources of the one URL's file
  bool metalink = false;             // -M: every argument is a Metalink document
  bool no_mirrors = false;           // ignore the mirrors a server's Link headers name
  // Downloads at once: given (-j), every one; else those past their first request, while those
  // still in it are bounded by max_connections_per_host.
  int max_concurrent = 5;
  bool max_concurrent_given = false;
  int max_connections_per_host = 16;  // across every running download
  int threads = 0;                    // that receive and write; 0: as many as help

  std::vector<std::string> headers;
  std::string user_agent;  // empty: the library's own
  std::string referer;
  std::string user, password;
  bool netrc = false;
  bool location_trusted = false;  // credentials go along on redirects to other hosts
  std::string proxy;
  bool insecure = false;
  std::string ca_certificate;
  double connect_timeout = 30;  // seconds
  std::int64_t limit_rate = 0;  // bytes per second; 0: none
  int tries = 5;                // 0: unlimited
  double retry_wait = 0.5;      // seconds

  // --enable-rpc: serve aria2's JSON-RPC interface until stopped, downloading what clients add.
  bool enable_rpc = false;
  int rpc_listen_port = 6800;
  std::string rpc_secret;
  bool rpc_listen_all = false;
  bool rpc_allow_origin_all = false;
  std::string save_session;  // the queue's list, kept across runs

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
  kExitChecksum = 9,
  kExitBusy = 10,  // another run is downloading the same file
};

struct ParseResult {
  Options options;
  std::string error;  // empty when the command line was understood
};

// args[0] is the program's name. URLs may be missing here when -i names a file.
ParseResult parse_options(const std::vector<std::string> &args);

// "1.5M" -> 1572864: a decimal number with an optional K, M or G (binary multiples, as wget and
// curl count them). Nothing for anything else.
std::optional<std::int64_t> parse_byte_count(const std::string &text);
// "2", "0.25": a plain decimal number of seconds (no exponent, no sign).
std::optional<double> parse_seconds(const std::string &text);

std::string usage_text();
