// What the engine's source files share, and the hooks tests use to shorten its limits. Nothing
// here is exported from the shared library; tests reach it through qnlibcurl_internal.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "Text.h"

namespace qn {

using Clock_time = std::chrono::steady_clock::time_point;

// The engine reads the time only through this, so tests can set it: back-off waits, stall
// limits and speeds all follow it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Clock_time now() = 0;
};

// The clock of every download started after the call; null restores the steady clock.
void set_clock(Clock *clock);
Clock &clock();

// How long a transfer may stay silent, and how slow it may be.
struct StallLimits {
  long connect_timeout_ms;  // replaces the options' connect time-out when shorter
  long stall_ms;            // no byte and no header for this long fails the attempt
  // Fewer than floor_bytes (headers and body) within floor_window_ms fails the attempt as too
  // slow: a server that sends a byte every few seconds is never silent for stall_ms.
  std::int64_t floor_bytes = 1024;
  long floor_window_ms = 30000;
};
StallLimits default_stall_limits();
StallLimits stall_limits();
void set_stall_limits(StallLimits limits);

// Certificate authorities to trust in place of the system's for the C export (empty: the
// system's). Tests serve HTTPS with a certificate of their own.
void set_tls_ca_file(const std::string &path);
const std::string &tls_ca_file();

// The retry policy of downloads through the C export, which has no slot for one. Tests shorten
// its waits.
struct RetryPolicy;
void set_c_export_retry_policy(const RetryPolicy &policy);
const RetryPolicy &c_export_retry_policy();

// The C export's connections per host across its calls; 0 (the start): 16, or a running call's
// segment count when more. Tests set a small one. Applies from the next call that starts or ends.
void set_c_export_connections_per_host(std::int32_t connections);
// Waits until no call of the C export runs and its lingering session has closed its connections
// and ended its workers (about two seconds after the last call); false on time-out. Counts of
// descriptors or heap taken after calls must wait for this first.
bool wait_until_c_export_released(std::chrono::milliseconds timeout);

// std::to_string would leave libstdc++'s unique template symbols in our export table.
std::string decimal(std::int64_t value);
// "512 bytes", "12.5 KiB", "3.0 MiB": the sizes of the library's texts.
std::string size_text(std::int64_t bytes);
// A URL parsed by libcurl, and one of its parts ("" when it has none).
struct UrlDeleter {
  void operator()(CURLU *url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;
std::string url_part(CURLU *url, CURLUPart part, unsigned int flags = 0);
// An http:// or https:// URL, either case.
bool is_http_url(const char *url);
// Where url's user information lies: from start to the '@' at `at`, scheme found as libcurl
// finds it; false when it has none.
bool find_userinfo(const std::string &url, std::size_t &start, std::size_t &at);
// What a segment's source is shown as: the host of url, with its port when that is not the
// scheme's own ("mirror.example", "127.0.0.1:8080", "[::1]:8443"); never its user or password.
// Empty when url has no host.
std::string source_of_url(const std::string &url);
// The folder of a path and its last part, as the front ends take them (Text.h).
using tessel::text::base_name;
using tessel::text::folder_of;
// "2 s", "0.5 s".
std::string seconds_text(std::chrono::milliseconds wait);

}  // namespace qn
