#include "http/first_request.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Text.h"
#include "http/probe.h"
#include "qnlibcurl.h"

namespace qn {

namespace {

// "bytes FIRST-LAST/TOTAL" with TOTAL a number; false for anything else ("*" included).
bool parse_content_range(const std::string &value, std::int64_t &first, std::int64_t &last,
                         std::int64_t &total) {
  char rest = 0;
  return std::sscanf(value.c_str(), "bytes %" SCNd64 "-%" SCNd64 "/%" SCNd64 "%c", &first, &last,
                     &total, &rest) == 3 &&
         first >= 0 && last >= first && total > last;
}

// "bytes */TOTAL" of a 416; -1 when it is not that.
std::int64_t unsatisfied_total(const std::string &value) {
  std::int64_t total = -1;
  char rest = 0;
  if (std::sscanf(value.c_str(), "bytes */%" SCNd64 "%c", &total, &rest) != 1)
    return -1;
  return total;
}

// "Accept-Ranges: bytes", in any case.
bool says_ranges(CURL *h) {
  return tessel::text::lower(header_value(h, "Accept-Ranges")).find("bytes") != std::string::npos;
}

}  // namespace

FirstAnswer read_first_answer(Transfer &first, const std::string &url, std::int64_t asked) {
  FirstAnswer a;
  CURL *h = first.handle();
  a.remote.final_url = url;
  take_file_headers(h, a.remote);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string shown = redact_url(url);
  if (first.verdict() == Verdict::Encoded) {
    a.kind = FirstAnswer::Encoded;
    return a;
  }
  const std::string content_range = header_value(h, "Content-Range");
  if (status == 416) {
    // Any range of an empty file is unsatisfiable: the total says so.
    const std::int64_t total = unsatisfied_total(content_range);
    if (total == 0) {
      a.kind = FirstAnswer::Empty;
      a.remote.size = 0;
      a.remote.ranges = true;
      return a;
    }
    if (total < 0 && asked > 0) {
      a.kind = FirstAnswer::Unsatisfiable;
      return a;
    }
  }
  if (status < 200 || status >= 300) {
    a.code = QN_ERR_PROBE_STATUS;
    a.text = "The first request of " + shown + " was answered with HTTP status " + decimal(status);
    return a;
  }
  if (status == 206) {
    // Like the probe's GET of the first byte: any range from 0 says the size. One shorter than
    // asked is the server's choice of how much to send; the rest comes as pieces of their own.
    std::int64_t from = 0, last = 0, total = 0;
    if (!parse_content_range(content_range, from, last, total) || from != 0 || last >= asked) {
      a.code = QN_ERR_CONTENT_RANGE;
      const std::string range =
          asked <= 0 ? "no range was" : "bytes 0-" + (asked == open_end ? "" : decimal(asked - 1)) +
                                            " were";
      a.text = "The first request of " + shown + " was answered with HTTP status 206 and " +
               "Content-Range \"" + content_range + "\" where " + range + " asked for";
      return a;
    }
    // A body longer or shorter than its range: one of the two lies, and nothing is kept of it.
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && length != last + 1) {
      a.code = QN_ERR_CONTENT_RANGE;
      a.text = "The first request of " + shown + " was answered with HTTP status 206 and " +
               "Content-Range \"" + content_range + "\" for a body of " + decimal(length) +
               " bytes";
      return a;
    }
    a.kind = FirstAnswer::Ranged;
    a.remote.size = total;
    a.remote.ranges = true;
    a.held = last + 1;
    return a;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  a.remote.size = length;
  a.remote.ranges = false;
  a.kind = length == 0 ? FirstAnswer::Empty : FirstAnswer::Whole;
  // The whole file is also an answer to a range from 0 to the end. A server that says it takes
  // ranges gets asked for the others (one that then ignores them is fallen back from, as ever).
  if (asked == open_end && length > 0 && says_ranges(h)) {
    a.kind = FirstAnswer::Ranged;
    a.remote.ranges = true;
    a.held = length;
  }
  return a;
}

FirstWatch watch_first(Transfer &first) {
  FirstWatch w;
  CURL *h = first.handle();
  curl_off_t sent = 0, answered = 0;
  long connects = 0, redirects = 0;
  curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &sent);
  curl_easy_getinfo(h, CURLINFO_STARTTRANSFER_TIME_T, &answered);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  // libcurl adds up the times of the requests a redirect led through.
  w.round_trip = static_cast<double>(std::max<curl_off_t>(answered - sent, 0)) / 1e6 /
                 static_cast<double>(1 + redirects);
  w.fresh = connects > 0;
  const auto started = first.started();
  const auto body = first.answered().value_or(started);
  w.opening = std::chrono::duration<double>(body - started).count();
  // An open connection spared this request its handshakes: one round trip for TCP, one for TLS.
  if (!w.fresh) {
    char *url = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
    const bool tls = url && std::strncmp(url, "https:", 6) == 0;
    w.opening += (tls ? 2 : 1) * w.round_trip;
  }
  return w;
}

}  // namespace qn
