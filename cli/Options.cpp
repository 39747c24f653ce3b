#include "Options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "FileName.h"
#include "qnlibcurl.h"

namespace {

bool parse_connections(const std::string &text, int &out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  errno = 0;
  long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno != 0 || value < 1 || value > MAX_SEGMENTS)
    return false;
  out = static_cast<int>(value);
  return true;
}

}  // namespace

std::string usage_text() {
  return "Usage: tessel-get [options] URL\n"
         "Download URL over several connections at once, then join the pieces into one file.\n"
         "\n"
         "  -n, --connections N   number of connections, 1 to " +
         std::to_string(MAX_SEGMENTS) +
         " (default 5)\n"
         "  -o, --output FILE     save as FILE (default: the text after the URL's last \"/\")\n"
         "  -q, --quiet           no progress line and no summary; errors only\n"
         "  -h, --help            show this help and exit\n"
         "      --version         show the version and exit\n"
         "\n"
         "Exit status: 0 when the whole file is saved; 2 for a wrong command line, 3 for a\n"
         "file that cannot be written, 4 for a network failure, 8 for an error reply of the\n"
         "server, 1 otherwise.\n";
}

ParseResult parse_options(const std::vector<std::string> &args) {
  ParseResult result;
  Options &o = result.options;
  bool output_given = false;

  // getopt_long wants mutable C strings; it permutes only the pointer array.
  std::vector<std::string> storage(args);
  std::vector<char *> argv;
  for (auto &s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  enum { kVersion = 256 };
  static const option long_options[] = {
      {"connections", required_argument, nullptr, 'n'},
      {"output", required_argument, nullptr, 'o'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // a fresh scan, also when called more than once in one process
  opterr = 0;  // the messages are ours, so that they all look alike
  int argc = static_cast<int>(storage.size());
  for (;;) {
    int c = getopt_long(argc, argv.data(), ":n:o:qh", long_options, nullptr);
    if (c == -1)
      break;
    switch (c) {
      case 'n':
        if (!parse_connections(optarg, o.connections)) {
          result.error = "the number of connections must be a whole number from 1 to " +
                         std::to_string(MAX_SEGMENTS) + ", not '" + optarg + "'";
          return result;
        }
        break;
      case 'o':
        o.output = optarg;
        output_given = true;
        break;
      case 'q':
        o.quiet = true;
        break;
      case 'h':
        o.help = true;
        return result;
      case kVersion:
        o.version = true;
        return result;
      case ':':
        result.error = "option '" + std::string(argv[optind - 1]) + "' needs a value";
        return result;
      default:
        // optopt is 0 for an unknown long option, the option's own value for a long option
        // given a value it does not take ("--quiet=1"), and the letter for an unknown short one.
        if (optopt == 0) {
          result.error = "unknown option '" + std::string(argv[optind - 1]) + "'";
        } else if (optopt == 'q' || optopt == 'h' || optopt == kVersion) {
          const std::string given = argv[optind - 1];
          result.error = "option '" + given.substr(0, given.find('=')) + "' takes no value";
        } else {
          result.error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
        }
        return result;
    }
  }

  if (optind >= argc) {
    result.error = "no URL given";
    return result;
  }
  if (argc - optind > 1) {
    result.error = "one URL at a time, not " + std::to_string(argc - optind);
    return result;
  }
  o.url = argv[optind];
  if (!output_given) {
    o.output = file_name_from_url(o.url);
    if (o.output.empty()) {
      result.error = "the URL '" + o.url +
                     "' ends in \"/\" and names no file: say where to save it with -o FILE";
      return result;
    }
  } else if (o.output.empty()) {
    result.error = "the output file name is empty";
  }
  return result;
}
