#include "Options.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Urls.h"
#include "qnlibcurl.h"

namespace {

// A plain decimal: digits, then optionally a point and more digits. strtod alone would also take
// "inf", "0x1p4", "1e9" and a leading sign, none of which a user means here.
bool is_plain_decimal(const std::string &text) {
  const auto point = text.find('.');
  const std::string whole = text.substr(0, point);
  const std::string fraction = point == std::string::npos ? "0" : text.substr(point + 1);
  auto digits = [](const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return digits(whole) && digits(fraction);
}

std::optional<long> parse_whole(const std::string &text, long low, long high) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (value < low || value > high)
    return std::nullopt;
  return value;
}

// "Name: value", with a name of token characters and no line breaks anywhere.
bool is_header_line(const std::string &text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string::npos || text.find_first_of("\r\n") != std::string::npos)
    return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c >= 0x7F || std::strchr("()<>@,;\\\"/[]?={}", c) != nullptr)
      return false;
  }
  return true;
}

bool has_line_break(const std::string &text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

enum LongOnly {
  kVersion = 256,
  kOverwrite,
  kNoContinue,
  kChecksum,
  kMinSplit,
  kReferer,
  kNetrc,
  kLocationTrusted,
  kProxy,
  kCaCertificate,
  kConnectTimeout,
  kLimitRate,
  kTries,
  kRetryWait,
  kMaxConnectionsPerHost,
  kThreads,
  kMirror,
  kNoMirrors,
  kEnableRpc,
  kRpcListenPort,
  kRpcSecret,
  kRpcListenAll,
  kRpcAllowOriginAll,
  kSaveSession,
};

// Beyond these a list or a host gets no faster, and file descriptors and servers' patience run
// out.
constexpr long kMaxConcurrent = 100;
constexpr long kMaxPerHost = 100;
// More threads than connections receive nothing; a few per core already spend more on switching.
constexpr long kMaxThreads = 64;

const option kLongOptions[] = {
    {"connections", required_argument, nullptr, 'n'},
    {"output", required_argument, nullptr, 'o'},
    {"directory", required_argument, nullptr, 'd'},
    {"overwrite", no_argument, nullptr, kOverwrite},
    {"continue", no_argument, nullptr, 'c'},
    {"no-continue", no_argument, nullptr, kNoContinue},
    {"input-file", required_argument, nullptr, 'i'},
    {"checksum", required_argument, nullptr, kChecksum},
    {"min-split", required_argument, nullptr, kMinSplit},
    {"max-concurrent", required_argument, nullptr, 'j'},
    // aria2's names, which its users and its clients' guides know.
    {"dir", required_argument, nullptr, 'd'},
    {"max-concurrent-downloads", required_argument, nullptr, 'j'},
    {"max-overall-download-limit", required_argument, nullptr, kLimitRate},
    {"enable-rpc", optional_argument, nullptr, kEnableRpc},
    {"rpc-listen-port", required_argument, nullptr, kRpcListenPort},
    {"rpc-secret", required_argument, nullptr, kRpcSecret},
    {"rpc-listen-all", optional_argument, nullptr, kRpcListenAll},
    {"rpc-allow-origin-all", optional_argument, nullptr, kRpcAllowOriginAll},
    {"save-session", required_argument, nullptr, kSaveSession},
    {"max-connections-per-host", required_argument, nullptr, kMaxConnectionsPerHost},
    {"threads", required_argument, nullptr, kThreads},
    {"mirror", required_argument, nullptr, kMirror},
    {"no-mirrors", no_argument, nullptr, kNoMirrors},
    {"metalink", no_argument, nullptr, 'M'},
    {"header", required_argument, nullptr, 'H'},
    {"user-agent", required_argument, nullptr, 'U'},
    {"referer", required_argument, nullptr, kReferer},
    {"user", required_argument, nullptr, 'u'},
    {"netrc", no_argument, nullptr, kNetrc},
    {"location-trusted", no_argument, nullptr, kLocationTrusted},
    {"proxy", required_argument, nullptr, kProxy},
    {"insecure", no_argument, nullptr, 'k'},
    {"ca-certificate", required_argument, nullptr, kCaCertificate},
    {"connect-timeout", required_argument, nullptr, kConnectTimeout},
    {"limit-rate", required_argument, nullptr, kLimitRate},
    {"tries", required_argument, nullptr, kTries},
    {"retry-wait", required_argument, nullptr, kRetryWait},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
const char kShortOptions[] = ":n:o:d:ci:j:MH:U:u:kqh";

bool takes_no_value(int val) {
  for (const option *o = kLongOptions; o->name != nullptr; ++o)
    if (o->val == val)
      return o->has_arg == no_argument;
  return false;
}

}  // namespace

std::optional<std::int64_t> parse_byte_count(const std::string &text) {
  if (text.empty())
    return std::nullopt;
  double unit = 1;
  std::string number = text;
  switch (text.back()) {
    case 'k':
    case 'K':
      unit = 1024.0;
      break;
    case 'm':
    case 'M':
      unit = 1024.0 * 1024;
      break;
    case 'g':
    case 'G':
      unit = 1024.0 * 1024 * 1024;
      break;
  }
  if (unit != 1)
    number.pop_back();
  if (!is_plain_decimal(number) || number.size() > 15)
    return std::nullopt;
  const double value = std::strtod(number.c_str(), nullptr) * unit;
  if (!(value < 9e18))
    return std::nullopt;
  return static_cast<std::int64_t>(std::llround(value));
}

std::optional<double> parse_seconds(const std::string &text) {
  if (!is_plain_decimal(text) || text.size() > 12)
    return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

std::string usage_text() {
  const std::string max = std::to_string(MAX_SEGMENTS);
  return "Usage: tessel-get [options] URL...\n"
         "Download each URL over several connections at once.\n"
         "\n"
         "Download:\n"
         "  -n, --connections N     connections per download, 1 to " +
         max +
         " (default 5)\n"
         "  -o, --output FILE       save as FILE; a folder: save inside it; \"-\": write to\n"
         "                          standard output (once complete: the file is assembled in\n"
         "                          $TMPDIR first)\n"
         "  -d, --directory DIR     save into DIR (created when missing)\n"
         "      --overwrite         replace an existing file (default: save as NAME.1, NAME.2, "
         "...)\n"
         "  -c, --continue          resume a stopped download, skip a complete one (default)\n"
         "      --no-continue       start over, whatever an earlier run left or completed\n"
         "  -i, --input-file FILE   read URLs from FILE, one per line (\"-\": standard input)\n"
         "  -j, --max-concurrent N  downloads at once, 1 to 100 (default: 5 past their first\n"
         "                          request, besides those still in it)\n"
         "      --max-connections-per-host N\n"
         "                          connections to one server, all downloads together, 1 to\n"
         "                          100 (default 16)\n"
         "      --threads N         threads that receive and write, 1 to 64 (default: the\n"
         "                          cores, at most 8; 1: one thread does everything)\n"
         "      --checksum ALGO=HEX verify the file (sha-256, sha-512, sha-1, md5)\n"
         "      --min-split SIZE    smallest piece a connection takes over (default: what\n"
         "                          it fetches in twice a request's cost, 64K to 1M)\n"
         "Sources:\n"
         "      --mirror URL        another source of the one URL's file (repeatable); a\n"
         "                          source that serves another size or digest is dropped\n"
         "  -M, --metalink          the arguments are Metalink 4 documents (files or\n"
         "                          URLs); without it, a FILE.meta4 and a URL served as\n"
         "                          application/metalink4+xml are taken as one\n"
         "      --no-mirrors        ignore the mirrors and Metalinks of Link headers\n"
         "Requests:\n"
         "  -H, --header \"N: V\"     add a request header (repeatable)\n"
         "  -U, --user-agent TEXT   User-Agent (default tessel/VERSION libcurl/VERSION)\n"
         "      --referer URL\n"
         "  -u, --user USER[:PASS]  credentials (asks for no password; none given = none)\n"
         "      --netrc             take credentials from ~/.netrc\n"
         "      --location-trusted  DANGEROUS: also send the credentials and -H Authorization\n"
         "                          and Cookie to the hosts redirects lead to (default: only the\n"
         "                          URL's own scheme, host and port; never from https to http)\n"
         "      --proxy URL\n"
         "  -k, --insecure          do not verify the server's certificate\n"
         "      --ca-certificate FILE\n"
         "      --connect-timeout SECONDS\n"
         "      --limit-rate RATE   bytes per second, all downloads together (K, M suffixes)\n"
         "      --tries N           tries per segment (default 5; 0: unlimited)\n"
         "      --retry-wait SECONDS  first back-off (default 0.5; doubles, at most 30)\n"
         "Remote control (aria2's JSON-RPC interface):\n"
         "      --enable-rpc        serve clients at http://127.0.0.1:6800/jsonrpc (and\n"
         "                          WebSocket) until stopped; URLs given are queued too\n"
         "      --rpc-listen-port PORT  (default 6800)\n"
         "      --rpc-secret TOKEN  every call must carry token:TOKEN\n"
         "      --rpc-listen-all    listen on every address, not only loopback\n"
         "      --rpc-allow-origin-all  let web pages of any origin call (CORS)\n"
         "      --save-session FILE keep the queue in FILE across runs (read at start)\n"
         "  aria2's --dir, --max-concurrent-downloads and --max-overall-download-limit\n"
         "  mean -d, -j and --limit-rate\n"
         "Output:\n"
         "  -q, --quiet             errors only\n"
         "  -h, --help\n"
         "      --version\n"
         "\n"
         "A URL without a scheme is taken as http://. The file's name is the server's, or the\n"
         "URL's last part. A file an earlier run completed from the same URL into the same\n"
         "place, unchanged since, is not fetched again (--no-continue fetches it again).\n"
         "A Metalink's files are downloaded like a list, each from its URLs in priority\n"
         "order, checked against its size, hashes and piece hashes, and saved under the\n"
         "last part of its name. Exit status: 0 all saved, 1 other failure, 2 command line,\n"
         "a URL or a Metalink file refused, 3 output file, 4 network, 8 server reply (a\n"
         "Metalink served unusable too), 9 checksum mismatch, 10 another run is downloading\n"
         "the same file.\n";
}

ParseResult parse_options(const std::vector<std::string> &args) {
  ParseResult result;
  Options &o = result.options;

  // getopt_long wants mutable C strings; it permutes only the pointer array.
  std::vector<std::string> storage(args);
  std::vector<char *> argv;
  for (auto &s : storage)
    argv.push_back(s.data());
  argv.push_back(nullptr);

  optind = 0;  // a fresh scan, also when called more than once in one process
  opterr = 0;  // the messages are ours, so that they all look alike
  const int argc = static_cast<int>(storage.size());
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, &index);
    if (c == -1)
      break;
    // The option as the user spelled it, for the messages.
    const std::string name = index >= 0 ? std::string("--") + kLongOptions[index].name
                                        : std::string("-") + static_cast<char>(c);
    const std::string value = optarg != nullptr ? optarg : "";
    auto refuse = [&](const std::string &wants) {
      result.error = "option '" + name + "' wants " + wants + ", not '" + value + "'";
      return result;
    };
    switch (c) {
      case 'n': {
        const auto n = parse_whole(value, 1, MAX_SEGMENTS);
        if (!n)
          return refuse("a whole number from 1 to " + std::to_string(MAX_SEGMENTS));
        o.connections = static_cast<int>(*n);
        break;
      }
      case 'j': {
        const auto n = parse_whole(value, 1, kMaxConcurrent);
        if (!n)
          return refuse("a whole number from 1 to " + std::to_string(kMaxConcurrent));
        o.max_concurrent = static_cast<int>(*n);
        o.max_concurrent_given = true;
        break;
      }
      case kMaxConnectionsPerHost: {
        const auto n = parse_whole(value, 1, kMaxPerHost);
        if (!n)
          return refuse("a whole number from 1 to " + std::to_string(kMaxPerHost));
        o.max_connections_per_host = static_cast<int>(*n);
        break;
      }
      case kThreads: {
        const auto n = parse_whole(value, 1, kMaxThreads);
        if (!n)
          return refuse("a whole number from 1 to " + std::to_string(kMaxThreads));
        o.threads = static_cast<int>(*n);
        break;
      }
      case 'o':
        if (value.empty())
          return refuse("a file name, a folder or \"-\"");
        o.output = value;
        break;
      case 'd':
        if (value.empty())
          return refuse("a folder");
        o.directory = value;
        break;
      case kOverwrite:
        o.overwrite = true;
        break;
      case 'c':
        o.resume = true;
        break;
      case kNoContinue:
        o.resume = false;
        break;
      case 'i':
        if (value.empty())
          return refuse("a file of URLs or \"-\"");
        o.input_file = value;
        break;
      case kChecksum: {
        std::string why;
        o.checksum = parse_checksum(value, why);
        if (!o.checksum) {
          result.error = "option '" + name + "' " + why;
          return result;
        }
        break;
      }
      case kMinSplit: {
        const auto size = parse_byte_count(value);
        if (!size || *size < 1)
          return refuse("a size, like 512K or 1M");
        o.min_split = *size;
        break;
      }
      case 'H':
        if (!is_header_line(value))
          return refuse("\"Name: value\"");
        o.headers.push_back(value);
        break;
      case 'U':
        if (has_line_break(value))
          return refuse("one line of text");
        o.user_agent = value;
        break;
      case kReferer:
        if (has_line_break(value))
          return refuse("a URL");
        o.referer = value;
        break;
      case 'u': {
        const auto colon = value.find(':');
        if (value.empty() || colon == 0)
          return refuse("USER or USER:PASSWORD");
        o.user = value.substr(0, colon);
        o.password = colon == std::string::npos ? "" : value.substr(colon + 1);
        break;
      }
      case kNetrc:
        o.netrc = true;
        break;
      case kLocationTrusted:
        o.location_trusted = true;
        break;
      case kProxy:
        if (value.empty() || has_line_break(value))
          return refuse("a URL");
        o.proxy = value;
        break;
      case 'k':
        o.insecure = true;
        break;
      case kCaCertificate:
        if (::access(value.c_str(), R_OK) != 0) {
          result.error =
              "option '" + name + "': cannot read '" + value + "': " + std::strerror(errno);
          return result;
        }
        o.ca_certificate = value;
        break;
      case kConnectTimeout: {
        const auto seconds = parse_seconds(value);
        if (!seconds || *seconds <= 0)
          return refuse("a number of seconds above 0, like 10 or 2.5");
        o.connect_timeout = *seconds;
        break;
      }
      case kLimitRate: {
        const auto rate = parse_byte_count(value);
        if (!rate)
          return refuse("bytes per second, like 500K or 2M");
        o.limit_rate = *rate;
        break;
      }
      case kTries: {
        const auto tries = parse_whole(value, 0, 1000000);
        if (!tries)
          return refuse("a whole number (0: unlimited)");
        o.tries = static_cast<int>(*tries);
        break;
      }
      case kRetryWait: {
        const auto seconds = parse_seconds(value);
        if (!seconds || *seconds > 30)
          return refuse("a number of seconds from 0 to 30, like 0.5 or 2");
        o.retry_wait = *seconds;
        break;
      }
      case kMirror: {
        std::string mirror = trimmed_url(value);
        if (mirror.empty() || has_line_break(mirror))
          return refuse("a URL");
        o.mirrors.push_back(std::move(mirror));
        break;
      }
      case kNoMirrors:
        o.no_mirrors = true;
        break;
      case 'M':
        o.metalink = true;
        break;
      case kEnableRpc:
      case kRpcListenAll:
      case kRpcAllowOriginAll: {
        // aria2 writes its switches --enable-rpc or --enable-rpc=true.
        if (optarg != nullptr && value != "true" && value != "false")
          return refuse("true or false");
        const bool on = optarg == nullptr || value == "true";
        (c == kEnableRpc ? o.enable_rpc : c == kRpcListenAll ? o.rpc_listen_all
                                                             : o.rpc_allow_origin_all) = on;
        break;
      }
      case kRpcListenPort: {
        // 0: any free port, which the first line on standard error names.
        const auto port = parse_whole(value, 0, 65535);
        if (!port || (*port > 0 && *port < 1024))
          return refuse("a port from 1024 to 65535, or 0 for any free one");
        o.rpc_listen_port = static_cast<int>(*port);
        break;
      }
      case kRpcSecret:
        if (value.empty())
          return refuse("a secret");
        o.rpc_secret = value;
        break;
      case kSaveSession:
        if (value.empty())
          return refuse("a file");
        o.save_session = value;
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
        } else if (takes_no_value(optopt)) {
          const std::string given = argv[optind - 1];
          result.error = "option '" + given.substr(0, given.find('=')) + "' takes no value";
        } else {
          result.error = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
        }
        return result;
    }
  }

  for (int i = optind; i < argc; ++i)
    o.urls.push_back(trimmed_url(argv[i]));
  if (o.urls.empty() && o.input_file.empty() && !o.enable_rpc) {
    result.error = "no URL given";
    return result;
  }
  return result;
}
