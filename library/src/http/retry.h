// Which failures are worth another try, and how long to wait before it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal.h"
#include "qnengine.h"

namespace qn {

// HTTP statuses that say "later": a time-out, too many requests, a server or gateway in trouble.
bool transient_status(long status);
// Transport failures that a new connection may not meet: refused, reset, timed out, cut short.
bool transient_curl_error(CURLcode code);
// The failures a server that limits connections per client answers the extra ones with.
bool connection_limit_sign(long status, CURLcode code);

// What the header callback saw of the replies of one attempt, redirects included.
struct HeaderTrace {
  bool any = false;      // some header line arrived
  std::string location;  // the last Location
  void saw(const char *line, std::size_t size);
};

// A reply that breaks HTTP: a length that is no number, headers beyond libcurl's limits, too
// many redirects, a redirect away from http(s). The server's doing, met again on every try: a
// few words for it ("was redirected to ftp://h/f, which is not http:// or https://"), or empty
// when the failure is another.
std::string broken_reply(CURL *handle, CURLcode code, const std::string &curl_text,
                         const HeaderTrace &trace);

// The least an attempt must bring (stall_limits().floor_bytes within floor_window_ms), so that a
// server that drips a byte every few seconds, never silent for the stall limit, cannot hold it
// forever. The window restarts whenever it was met.
class ProgressFloor {
 public:
  void start(Clock_time now);
  // Bytes arrived at now; false when the window that ended brought less than the floor.
  bool took(std::size_t bytes, Clock_time now);
  // The attempt was held back for this long by our own rate limit: no part of its window.
  void held(std::chrono::nanoseconds how_long) { window_start_ += how_long; }
  // "12 bytes in 30 s, under 1.0 KiB": why took() said false.
  std::string text() const;

 private:
  Clock_time window_start_{};
  std::int64_t bytes_ = 0;
  std::int64_t failed_bytes_ = 0;
  std::chrono::milliseconds failed_span_{0};
  std::int64_t floor_bytes_ = 0;  // the limits when the window started
  long window_ms_ = 0;
};

// The wait before try number `next_try` (2 for the first retry): first_wait doubling, capped at
// max_wait, scaled by a jitter in [0.5, 1.0) given as `jitter01` in [0, 1) so that segments that
// failed together do not come back together.
std::chrono::milliseconds backoff(const RetryPolicy &policy, int next_try, double jitter01);

// A seed for a download's jitter, from the kernel. std::random_device first asks the processor
// whether it has a random instruction, and in a virtual machine that question traps: 36 us per
// download, 11 ms for a list of 300.
std::uint32_t random_seed();

// The wait a server asked for, capped; nullopt when it asked none. retry_after_s is libcurl's
// CURLINFO_RETRY_AFTER (seconds, from a delay or a date; 0 when absent).
std::optional<std::chrono::milliseconds> retry_after_wait(const RetryPolicy &policy,
                                                          curl_off_t retry_after_s);

// The wait actually used: the server's when it gave one, else the back-off. An attempt that
// brought bytes before it broke (`brought_bytes`) is tried again at once unless the server asked
// for a wait.
std::chrono::milliseconds retry_wait(const RetryPolicy &policy, int next_try, double jitter01,
                                     curl_off_t retry_after_s, bool brought_bytes = false);

// "retrying in 2 s (try 2 of 5)", "retrying at once (try 2 of 5)".
std::string retry_text(const RetryPolicy &policy, std::chrono::milliseconds wait, int next_try);

// "(try 2 of 5)", or "(try 2)" without a limit.
std::string try_text(const RetryPolicy &policy, int next_try);

}  // namespace qn
