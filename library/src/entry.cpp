// The export: checks of the request, the phases of a download and the loop that drives them.
#include <strings.h>
#include <atomic>
#include <cinttypes>
#include <cstdio>

#include "DownloadState.h"

namespace qn {

DownloadState state;

namespace {

// Internet defaults: a host gets 30 s to accept, a transfer may stall for a minute.
constexpr StallLimits internet_stall_limits{30000, 60};
StallLimits current_stall_limits = internet_stall_limits;
std::string tls_ca_file;

// Held for the whole of a call; a second call, from a callback or another thread, is refused.
std::atomic<bool> running{false};

// A call that stops before its transfers takes back the part files it made: empty files left
// behind would look like a download.
void remove_part_files(std::int32_t created) {
  for (std::int32_t i = 0; i < created; ++i)
    std::remove(state.segments[i].path.c_str());
}

bool is_http_url(const char *url) {
  return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// Refusals of the request itself, before anything else happens; they touch no state.
bool request_refused(const HttpFileRequest *request) {
  auto refuse = [request](const std::string &text, std::int32_t code) {
    if (request->errorProc)
      request->errorProc(request->userData, text.c_str(), code);
    return true;
  };
  if (!request->url)
    return refuse("The download request names no URL", QN_ERR_BAD_REQUEST);
  if (!request->destPath)
    return refuse("The download request names no destination path", QN_ERR_BAD_REQUEST);
  if (request->segmentCount < 1 || request->segmentCount > MAX_SEGMENTS)
    return refuse("The segment count " + decimal(request->segmentCount) + " is outside 1 to " +
                      decimal(MAX_SEGMENTS),
                  QN_ERR_SEGMENT_COUNT);
  if (!is_http_url(request->url))
    return refuse(std::string("The URL ") + request->url + " is not an http:// or https:// URL",
                  QN_ERR_PROTOCOL);
  return false;
}

// Drives the transfers until none runs. Returns false when waiting for sockets failed.
bool run_transfers(CURLM *multi) {
  int still_running = 0;
  for (;;) {
    CURLMcode code;
    do
      code = curl_multi_perform(multi, &still_running);
    while (code == CURLM_CALL_MULTI_PERFORM);
    if (code != CURLM_OK)
      return false;
    CURLMsg *message;
    int queued;
    while ((message = curl_multi_info_read(multi, &queued))) {
      if (message->msg != CURLMSG_DONE)
        continue;
      SegmentTransfer *segment = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &segment);
      if (segment)
        finish_segment(*segment, message->data.result);
    }
    if (still_running == 0)
      return true;
    // libcurl waits less when one of its own timers is due sooner.
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK)
      return false;
  }
}

std::int32_t download(const HttpFileRequest *request) {
  const std::int32_t n = request->segmentCount;
  state.request = *request;
  state.total_received = 0;
  state.segment_count = n;
  state.error_reported = false;
  for (std::int32_t i = 0; i < n; ++i) {
    state.received[i] = 0;
    state.segments[i].handle = nullptr;
    state.segments[i].file = nullptr;
  }

  CURLM *multi = curl_multi_init();
  if (!multi) {
    report_error("libcurl could not create its multi handle", QN_ERR_INIT);
    return -1;
  }
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(MAX_SEGMENTS));
  // Multiplexing would carry every segment over one HTTP/2 connection; each gets its own instead.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  report_message("1. Library Libcurl - interface multi initialized correctelly!");

  if (plan_ranges(request) != 0) {
    curl_multi_cleanup(multi);
    return -1;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    if (add_segment(request, multi, i) != 0) {
      const std::int32_t created = state.segments[i].file ? i + 1 : i;
      release_transfers(state.segments, multi, i + 1);
      remove_part_files(created);
      return -1;
    }
  }
  report_message("2. Easy handles parameters initialized Proprely!Begin download ...");
  report_message("3. Begin download ...");

  const bool waited = run_transfers(multi);
  release_transfers(state.segments, multi, n);
  if (!waited) {
    report_error("Error In Download Process", QN_ERR_DOWNLOAD_PROCESS);
    return 1;
  }
  if (!state.error_reported)
    report_message("END. Download succesfully finished !");
  return 1;
}

}  // namespace

std::string decimal(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  return text;
}

StallLimits default_stall_limits() {
  return internet_stall_limits;
}
StallLimits stall_limits() {
  return current_stall_limits;
}
void set_stall_limits(StallLimits limits) {
  current_stall_limits = limits;
}
void set_tls_ca_file(const std::string &path) {
  tls_ca_file = path;
}

void report_message(const char *text) {
  if (state.request.messageProc)
    state.request.messageProc(state.request.userData, text);
}

void report_error(const std::string &text, std::int32_t code) {
  state.error_reported = true;
  if (state.request.errorProc)
    state.request.errorProc(state.request.userData, text.c_str(), code);
}

void set_common_options(CURL *handle, std::int32_t port) {
  if (port != 0)
    curl_easy_setopt(handle, CURLOPT_PORT, static_cast<long>(port));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, current_stall_limits.connect_timeout_ms);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, current_stall_limits.low_speed_time_s);
  if (!tls_ca_file.empty())
    curl_easy_setopt(handle, CURLOPT_CAINFO, tls_ca_file.c_str());
}

}  // namespace qn

extern "C" QNLIBCURL_API int32_t curl_qnGetHttpFile(const HttpFileRequest *request) {
  if (!request || qn::request_refused(request))
    return -1;
  if (qn::running.exchange(true)) {
    if (request->errorProc)
      request->errorProc(request->userData, "Another download is already running in this process",
                         QN_ERR_BUSY);
    return -1;
  }
  std::int32_t result = -1;
  try {
    result = qn::download(request);
  } catch (...) {
    // Only an allocation can throw here; it must not cross into a C caller.
  }
  qn::running.store(false);
  return result;
}
