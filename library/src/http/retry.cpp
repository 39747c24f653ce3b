#include "http/retry.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "internal.h"

namespace qn {

std::uint32_t random_seed() {
  std::uint32_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == sizeof seed)
    return seed;
  // No entropy yet (early boot): a jitter needs no secret, only segments that differ.
  static std::atomic<std::uint32_t> counter{0};
  return static_cast<std::uint32_t>(
             std::chrono::steady_clock::now().time_since_epoch().count()) ^
         (++counter * 2654435761u);
}

bool transient_status(long status) {
  switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

bool transient_curl_error(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:  // a TLS handshake cut by a reset looks like this
      return true;
    default:
      return false;
  }
}

bool connection_limit_sign(long status, CURLcode code) {
  return status == 503 || status == 429 || code == CURLE_COULDNT_CONNECT ||
         code == CURLE_GOT_NOTHING;
}

void HeaderTrace::saw(const char *line, std::size_t size) {
  any = true;
  constexpr char name[] = "location:";
  constexpr std::size_t name_size = sizeof name - 1;
  if (size <= name_size)
    return;
  for (std::size_t i = 0; i < name_size; ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != name[i])
      return;
  }
  std::size_t begin = name_size, end = size;
  while (begin < end && (line[begin] == ' ' || line[begin] == '\t'))
    ++begin;
  while (end > begin && (line[end - 1] == '\r' || line[end - 1] == '\n' || line[end - 1] == ' '))
    --end;
  location.assign(line + begin, end - begin);
}

std::string broken_reply(CURL *handle, CURLcode code, const std::string &curl_text,
                         const HeaderTrace &trace) {
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return "was redirected too many times (" + curl_text + ")";
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // Only a redirect: a URL of another scheme given by the caller is refused as such.
      long redirects = 0;
      curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
      if (redirects == 0 && trace.location.empty())
        return {};
      return "was redirected to " +
             (trace.location.empty() ? std::string("a URL") : redact_url(trace.location)) +
             ", which is not http:// or https://";
    }
    case CURLE_WEIRD_SERVER_REPLY:
      return "got a reply that breaks HTTP (" + curl_text + ")";
    case CURLE_OUT_OF_MEMORY:
      // libcurl refuses a header line beyond its limit this way, before any callback sees it.
      if (!trace.any)
        return {};
      return "got a header line too long to take (" + curl_text + ")";
    default:
      break;
  }
  // The headers together beyond libcurl's limit: a receive error up to 8.5, its own code since.
  std::string lower_text;
  for (char c : curl_text)
    lower_text += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  constexpr int curl_too_large = 100;  // CURLE_TOO_LARGE, unknown to older headers
  if (static_cast<int>(code) == curl_too_large ||
      (code == CURLE_RECV_ERROR && lower_text.find("too large") != std::string::npos))
    return "got headers too large to take (" + curl_text + ")";
  return {};
}

void ProgressFloor::start(Clock_time now) {
  window_start_ = now;
  bytes_ = 0;
  // Read once per window, not on every write.
  const StallLimits limits = stall_limits();
  floor_bytes_ = limits.floor_bytes;
  window_ms_ = limits.floor_window_ms;
}

bool ProgressFloor::took(std::size_t bytes, Clock_time now) {
  bytes_ += static_cast<std::int64_t>(bytes);
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start_);
  if (span.count() < window_ms_)
    return true;
  if (bytes_ < floor_bytes_) {
    failed_bytes_ = bytes_;
    failed_span_ = span;
    return false;
  }
  start(now);
  return true;
}

std::string ProgressFloor::text() const {
  return decimal(failed_bytes_) + " bytes in " + seconds_text(failed_span_) + ", under " +
         size_text(floor_bytes_);
}

std::chrono::milliseconds backoff(const RetryPolicy &policy, int next_try, double jitter01) {
  const int doublings = std::clamp(next_try - 2, 0, 30);
  const double full = std::min(static_cast<double>(policy.first_wait.count()) * std::ldexp(1.0, doublings),
                               static_cast<double>(policy.max_wait.count()));
  const double factor = 0.5 + 0.5 * std::clamp(jitter01, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(full * factor));
}

std::optional<std::chrono::milliseconds> retry_after_wait(const RetryPolicy &policy,
                                                          curl_off_t retry_after_s) {
  if (retry_after_s <= 0)
    return std::nullopt;
  // Capped in seconds first: a date far off gives libcurl up to 2^63 seconds, which in
  // milliseconds would overflow.
  if (retry_after_s > policy.max_retry_after.count() / 1000)
    return policy.max_retry_after;
  const auto asked = std::chrono::milliseconds(static_cast<std::int64_t>(retry_after_s) * 1000);
  return std::min(asked, policy.max_retry_after);
}

std::chrono::milliseconds retry_wait(const RetryPolicy &policy, int next_try, double jitter01,
                                     curl_off_t retry_after_s, bool brought_bytes) {
  if (const auto asked = retry_after_wait(policy, retry_after_s))
    return *asked;
  // The server was sending when the connection broke: a reset or a close mid-body is the path's
  // doing far more often than the server's load (an overloaded server answers with a status,
  // which gets the back-off). Waiting would only cost time: on loopback the back-off was most of
  // the wall time of a download with one reset per connection. Each such try still counts
  // towards the limit, so a server that breaks every connection is not asked for ever.
  if (brought_bytes)
    return std::chrono::milliseconds(0);
  return backoff(policy, next_try, jitter01);
}

std::string retry_text(const RetryPolicy &policy, std::chrono::milliseconds wait, int next_try) {
  const std::string when = wait.count() > 0 ? "in " + seconds_text(wait) : "at once";
  return "retrying " + when + " " + try_text(policy, next_try);
}

std::string try_text(const RetryPolicy &policy, int next_try) {
  if (policy.tries <= 0)
    return "(try " + decimal(next_try) + ")";
  return "(try " + decimal(next_try) + " of " + decimal(policy.tries) + ")";
}

}  // namespace qn
