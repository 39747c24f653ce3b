#include "retry.h"

#include <algorithm>
#include <cmath>

#include "internal.h"

namespace qn {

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
