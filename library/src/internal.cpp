#include "internal.h"

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "qnengine.h"
#include "storage/resume_state.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "1.1.0"
#endif

namespace qn {

namespace {

class SteadyClock final : public Clock {
 public:
  Clock_time now() override { return std::chrono::steady_clock::now(); }
};

SteadyClock steady_clock;
std::atomic<Clock *> current_clock{&steady_clock};

// A host gets 30 s to accept. A connection that sends nothing for 5 s is given up and retried:
// on loopback a stall of 20 s then costs 5 s plus the back-off, and on the Internet a healthy
// transfer is never silent that long (a server still preparing a reply sends its headers first).
// An attempt that brings less than 1 KiB in 30 s (34 bytes a second) is given up as too slow:
// a dial-up line brings a hundred times that, and time held back by the rate limit does not count.
constexpr StallLimits internet_stall_limits{30000, 5000, 1024, 30000};
std::atomic<long> connect_ms{internet_stall_limits.connect_timeout_ms};
std::atomic<long> stall_ms{internet_stall_limits.stall_ms};
std::atomic<std::int64_t> floor_bytes{internet_stall_limits.floor_bytes};
std::atomic<long> floor_window_ms{internet_stall_limits.floor_window_ms};
std::string tls_ca;

RetryPolicy c_export_policy;

}  // namespace

void set_clock(Clock *clock) {
  current_clock.store(clock ? clock : &steady_clock);
}

Clock &clock() {
  return *current_clock.load();
}

StallLimits default_stall_limits() {
  return internet_stall_limits;
}
StallLimits stall_limits() {
  return {connect_ms.load(), stall_ms.load(), floor_bytes.load(), floor_window_ms.load()};
}
void set_stall_limits(StallLimits limits) {
  connect_ms.store(limits.connect_timeout_ms);
  stall_ms.store(limits.stall_ms);
  floor_bytes.store(limits.floor_bytes);
  floor_window_ms.store(limits.floor_window_ms);
}

void set_tls_ca_file(const std::string &path) {
  tls_ca = path;
}
const std::string &tls_ca_file() {
  return tls_ca;
}

void set_c_export_retry_policy(const RetryPolicy &policy) {
  c_export_policy = policy;
}
const RetryPolicy &c_export_retry_policy() {
  return c_export_policy;
}

std::string decimal(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return text;
}

std::string size_text(std::int64_t bytes) {
  char text[48];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%" PRId64 " bytes", bytes);
    return text;
  }
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string seconds_text(std::chrono::milliseconds wait) {
  char text[32];
  const auto ms = wait.count();
  if (ms % 1000 == 0)
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(ms / 1000));
  else
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::string default_user_agent() {
  return std::string("tessel/") + TESSEL_VERSION + " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
}

void remove_state(const std::string &path) {
  remove_resume_state(path, Sweep::No);
}

bool is_http_url(const char *url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

bool find_userinfo(const std::string &url, std::size_t &start, std::size_t &at) {
  // scheme://user:password@host...: the authority ends at the first '/', '?' or '#'. The scheme
  // is found as libcurl finds it (letters, digits, "+-." before ":/", then one to three
  // slashes); without one libcurl takes the URL as http://, credentials included.
  start = 0;
  const auto scheme_end =
      url.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  if (scheme_end != std::string::npos && scheme_end > 0 && url.compare(scheme_end, 2, ":/") == 0)
    start = url.find_first_not_of('/', scheme_end + 1);
  if (start == std::string::npos)
    return false;
  const auto authority_end = url.find_first_of("/?#", start);
  at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
  return at != std::string::npos && at >= start;
}

std::string url_part(CURLU *url, CURLUPart part, unsigned int flags) {
  char *text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text)
    return {};
  std::string out = text;
  curl_free(text);
  return out;
}

std::string source_of_url(const std::string &url) {
  UrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return {};
  auto part = [&](CURLUPart which) { return url_part(parsed.get(), which); };
  std::string host = part(CURLUPART_HOST);
  if (host.empty())
    return {};
  // Only a port the URL names comes back; one equal to the scheme's own is left out as well.
  const std::string port = part(CURLUPART_PORT);
  const std::string scheme = part(CURLUPART_SCHEME);
  const char *own = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  if (!port.empty() && port != own)
    host += ":" + port;
  return host;
}

std::string redact_url(const std::string &url) {
  std::size_t start = 0, at = 0;
  if (!find_userinfo(url, start, at))
    return url;
  const auto colon = url.find(':', start);
  if (colon == std::string::npos || colon > at)
    return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace qn
