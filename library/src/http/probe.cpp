#include "http/probe.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "Text.h"
#include "http/charset.h"
#include "http/retry.h"
#include "qnlibcurl.h"

namespace qn {

using tessel::text::lower;
using tessel::text::percent_decode;
using tessel::text::trim;

namespace {

// The digits of text as a number; -1 when it is not a plain decimal that fits.
std::int64_t plain_number(const std::string &text) {
  std::int64_t value = -1;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty() && text[0] != '-' ? value : -1;
}

// The Content-Range of a 206 to the first byte: "bytes 0-L/SIZE" with L below SIZE, or
// "bytes 0-L/*" (size unknown, total -1). false for anything else.
bool first_byte_range(const std::string &value, std::int64_t &total) {
  const std::string unit = "bytes ";
  const auto dash = value.find('-'), slash = value.find('/');
  if (value.rfind(unit, 0) != 0 || dash == std::string::npos || slash == std::string::npos ||
      slash < dash)
    return false;
  const std::int64_t first = plain_number(value.substr(unit.size(), dash - unit.size()));
  const std::int64_t last = plain_number(value.substr(dash + 1, slash - dash - 1));
  const std::string size = value.substr(slash + 1);
  total = size == "*" ? -1 : plain_number(size);
  if (first != 0 || last < 0 || (size != "*" && total < 0))
    return false;
  return total < 0 || last < total;
}

}  // namespace

std::int64_t content_range_total(const std::string &value) {
  const auto slash = value.rfind('/');
  if (slash == std::string::npos || slash + 1 >= value.size())
    return -1;
  const std::string total = value.substr(slash + 1);
  if (total.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  // A number past 2^63 is no size: strtoll would make it the largest one.
  errno = 0;
  const long long size = std::strtoll(total.c_str(), nullptr, 10);
  return errno == ERANGE ? -1 : size;
}

std::string disposition_file_name(const std::string &value) {
  std::string plain, extended;
  std::size_t i = value.find(';');  // past the disposition type
  while (i != std::string::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
      ++i;
    const std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string key = lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && value[j] == ' ')
      ++j;
    std::string val;
    if (j < value.size() && value[j] == '"') {
      // A quoted string may hold ';' and escaped quotes.
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size())
          ++j;
        val += value[j];
      }
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      val = trim(value.substr(j, i == std::string::npos ? std::string::npos : i - j));
    }
    if (key == "filename") {
      plain = val;
    } else if (key == "filename*") {
      // charset'language'percent-encoded (RFC 8187)
      const auto first = val.find('\'');
      const auto second = first == std::string::npos ? first : val.find('\'', first + 1);
      // In the charset it declares; one that cannot be read gives way to filename=.
      if (second != std::string::npos &&
          !to_utf8(val.substr(0, first), percent_decode(val.substr(second + 1)), extended))
        extended.clear();
    }
  }
  if (!extended.empty())
    return extended;
  // Encoded words, as browsers read them; a name with one that cannot be read names nothing.
  std::string decoded;
  return decode_encoded_words(plain, decoded) ? decoded : std::string();
}

Probe::Probe(const Options &options) : options_(options), url_(options.url) {
  remote_.final_url = options.url;
}

Probe::~Probe() {
  detach();
}

void Probe::detach() {
  if (multi_ && handle_)
    curl_multi_remove_handle(multi_, handle_.get());
  multi_ = nullptr;
}

bool Probe::start(CURLM *multi, Clock_time now) {
  detach();
  handle_.reset(curl_easy_init());
  if (!handle_)
    return false;
  CURL *h = handle_.get();
  headers_ = configure_request(h, options_, url_, false);
  // Each hop is a request of its own, so that what it may carry of the user's credentials is
  // decided by where it goes.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (ranged_get_)
    curl_easy_setopt(h, CURLOPT_RANGE, "0-0");
  else
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (share_)
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl_error_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_error_[0] = '\0';
  aborted_ = false;
  slow_ = false;
  trace_ = {};
  body_bytes_ = 0;
  floor_.start(now);
  last_activity_ = now;
  if (curl_multi_add_handle(multi, h) != CURLM_OK)
    return false;
  multi_ = multi;
  return true;
}

size_t Probe::on_header(char *data, size_t size, size_t count, void *self) {
  auto &probe = *static_cast<Probe *>(self);
  probe.last_activity_ = clock().now();
  probe.trace_.saw(data, size * count);
  if (!probe.floor_.took(size * count, probe.last_activity_)) {
    probe.slow_ = true;
    return 0;
  }
  return size * count;
}

size_t Probe::on_data(char *, size_t size, size_t count, void *self) {
  auto &probe = *static_cast<Probe *>(self);
  probe.last_activity_ = clock().now();
  if (!probe.floor_.took(size * count, probe.last_activity_)) {
    probe.slow_ = true;
    return 0;
  }
  long status = 0;
  curl_easy_getinfo(probe.handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  // The first byte of a 206 is all we asked for; anything more, or a whole body, we do not
  // want twice, so the probe ends at its headers.
  probe.body_bytes_ += static_cast<std::int64_t>(size * count);
  if (status == 206 && probe.body_bytes_ <= 1)
    return size * count;
  probe.aborted_ = true;
  return 0;
}

void take_file_headers(CURL *h, RemoteFile &remote) {
  const char *effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    remote.final_url = effective;
  const std::string etag = header_value(h, "ETag");
  // A weak ETag does not promise the same bytes, so it cannot guard a range.
  remote.etag = etag.rfind("W/", 0) == 0 ? std::string() : etag;
  remote.last_modified = header_value(h, "Last-Modified");
  remote.disposition_name = disposition_file_name(header_value(h, "Content-Disposition"));
  remote.repr_digest = header_value(h, "Repr-Digest");
  remote.content_type = header_value(h, "Content-Type");
}

void Probe::take_headers() {
  take_file_headers(handle_.get(), remote_);
  encoding_ = content_encoding(handle_.get());
}

Probe::Step Probe::fail(std::int32_t code, std::string text) {
  code_ = code;
  text_ = std::move(text);
  return Step::Failed;
}

Probe::Step Probe::retry(std::string reason, std::string text) {
  reason_ = std::move(reason);
  code_ = QN_ERR_PROBE_FAILED;
  text_ = std::move(text);
  return Step::Retry;
}

bool Probe::try_get_instead() {
  if (ranged_get_ || !status_failed_)
    return false;
  ranged_get_ = true;
  return true;
}

void Probe::fail_stalled(std::chrono::milliseconds silence) {
  status_failed_ = false;
  detach();
  retry("silent for " + seconds_text(silence),
        "The size probe of " + redact_url(options_.url) + " failed: nothing arrived for " +
            seconds_text(silence));
}

Probe::Step Probe::finish(CURLcode result) {
  detach();
  CURL *h = handle_.get();
  const std::string url = redact_url(options_.url);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  retry_after_ = 0;
  curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &retry_after_);
  if (slow_) {
    status_failed_ = false;
    return retry("too slow",
                 "The size probe of " + url + " failed: too slow (" + floor_.text() + ")");
  }
  if (result != CURLE_OK && !(aborted_ && result == CURLE_WRITE_ERROR)) {
    const char *reason = curl_error_[0] ? curl_error_ : curl_easy_strerror(result);
    const std::string broken = broken_reply(h, result, reason, trace_);
    if (!broken.empty())
      return fail(QN_ERR_BAD_REPLY, "The size probe of " + url + " " + broken);
    // The probe follows its redirects itself: the URL it was sent to is the server's choice.
    // A code callers know from before: the redirect is not http(s).
    if (result == CURLE_UNSUPPORTED_PROTOCOL && redirects_ > 0)
      return fail(QN_ERR_PROTOCOL, "The size probe of " + url + " was redirected to " +
                                        redact_url(url_) + ", which is not http:// or https://");
    if (result == CURLE_UNSUPPORTED_PROTOCOL)
      return fail(QN_ERR_PROTOCOL, "The size probe of " + url +
                                       " was sent to a URL that is not http:// or https://: " +
                                       reason);
    status_failed_ = false;
    const std::string text = "The size probe of " + url + " failed: " + reason;
    if (transient_curl_error(result)) {
      std::string why = lower(reason);
      if (result == CURLE_COULDNT_CONNECT)
        why = why.find("refused") != std::string::npos ? "connection refused" : "could not connect";
      else if (result == CURLE_OPERATION_TIMEDOUT)
        why = "timed out";
      else if (why.find("reset") != std::string::npos)
        why = "connection reset";
      return retry(why, text);
    }
    return fail(QN_ERR_PROBE_FAILED, text);
  }
  if (redirects_ == 0)
    first_fields_ = link_fields(h, url_);
  char *location = nullptr;
  if (status >= 300 && status < 400 &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    if (++redirects_ > max_redirects)
      return fail(QN_ERR_PROBE_FAILED, "The size probe of " + url +
                                        " was redirected too many times (more than " +
                                        decimal(max_redirects) + ")");
    url_ = location;
    return Step::Next;
  }
  const std::string status_text =
      "The size probe of " + url + " was answered with HTTP status " + decimal(status);
  // "Later" is retried as it is, HEAD included, honouring the server's wait; a HEAD that stays
  // unavailable through every try still hands over to the GET (try_get_instead).
  status_failed_ = false;
  if (transient_status(status)) {
    Step step = retry("HTTP status " + decimal(status), status_text);
    code_ = QN_ERR_PROBE_STATUS;
    status_failed_ = true;
    return step;
  }
  if (!ranged_get_) {
    if (status >= 200 && status < 300) {
      take_headers();
      curl_off_t length = -1;
      curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (encoded() && length >= 0) {
        // The length is the encoded body's: the file's own is known only once decoded.
        remote_.size = -1;
        remote_.ranges = false;
        return Step::Done;
      }
      if (length >= 0) {
        remote_.size = length;
        const std::string accepts = lower(header_value(h, "Accept-Ranges"));
        remote_.ranges = accepts != "none";
        if (accepts.find("bytes") != std::string::npos || accepts == "none")
          return Step::Done;
        // Silent about ranges, as servers without them tend to be (python's http.server):
        // one byte asked for settles it, where N ranged requests would each start the whole
        // body before the first of them showed it. Should that GET be refused, the HEAD's
        // answer stands.
        head_says_ = remote_;
        head_reason_ = "said nothing of byte ranges";
        ranged_get_ = true;
        return Step::Next;
      }
      head_reason_ = "declared no length";
    } else {
      head_reason_ = "HTTP status " + decimal(status);
    }
    ranged_get_ = true;
    return Step::Next;
  }
  if (head_says_ && (status == 416 || status < 200 || status >= 300)) {
    remote_ = *head_says_;
    return Step::Done;
  }
  if (status == 416) {
    take_headers();
    remote_.size = content_range_total(header_value(h, "Content-Range"));
    remote_.ranges = remote_.size >= 0;
    if (remote_.size == 0)
      return Step::Done;
    return fail(QN_ERR_PROBE_STATUS, status_text);
  }
  if (status < 200 || status >= 300)
    return fail(QN_ERR_PROBE_STATUS, status_text);
  take_headers();
  if (status == 206 && !encoded()) {
    const std::string range = header_value(h, "Content-Range");
    if (!first_byte_range(range, remote_.size))
      return fail(QN_ERR_CONTENT_RANGE, "The size probe of " + url + " came with Content-Range \"" +
                                            range +
                                            "\", which is no range from the first byte of a file");
    remote_.ranges = true;
    return Step::Done;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  remote_.size = encoded() ? -1 : length;
  remote_.ranges = false;
  return Step::Done;
}

}  // namespace qn
