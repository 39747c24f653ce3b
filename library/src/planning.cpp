// Size probe and range planning: one HEAD request learns the size, which is cut into N ranges.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "DownloadState.h"

namespace qn {

ProbeResult probe_file_size(const HttpFileRequest *request) {
  ProbeResult result{-1, 0, {}, request->url};
  CURL *handle = curl_easy_init();
  if (!handle) {
    result.error = QN_ERR_INIT;
    result.error_text =
        "libcurl could not create a handle for the size probe of " + result.final_url;
    return result;
  }
  char curl_error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_URL, request->url);
  set_common_options(handle, request->port);
  curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curl_error);
  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    const char *reason = curl_error[0] ? curl_error : curl_easy_strerror(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      result.error = QN_ERR_PROTOCOL;
      result.error_text = "The size probe of " + result.final_url +
                          " was sent to a URL that is not http:// or https://: " + reason;
    } else {
      result.error = QN_ERR_PROBE_FAILED;
      result.error_text = "The size probe of " + result.final_url + " failed: " + reason;
    }
  } else if (status >= 400) {
    result.error = QN_ERR_PROBE_STATUS;
    result.error_text = "The size probe of " + result.final_url +
                        " was answered with HTTP status " + decimal(status);
  } else {
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    result.size = length;
    const char *effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
      result.final_url = effective;
  }
  curl_easy_cleanup(handle);
  return result;
}

// Segment 0 holds positions 0 to q, each middle segment the next q, the last one the rest up to
// position L = size, one past the final byte. Files with fewer bytes than segments leave some
// ranges empty (last below first) or beyond the file; range_bytes gives those 0.
void compute_ranges(std::int64_t size, std::int32_t count, ByteRange *out) {
  const std::int64_t q = size / count;
  const std::int64_t r = size % count;
  std::int64_t last = q;
  out[0] = {0, q};
  for (std::int32_t i = 1; i < count; ++i) {
    const std::int64_t first = q * i + 1;
    last += (i == count - 1) ? q + r : q;
    out[i] = {first, last};
  }
}

std::int64_t range_bytes(ByteRange range, std::int64_t size) {
  const std::int64_t last = std::min(range.last, size - 1);
  return last >= range.first ? last - range.first + 1 : 0;
}

std::int32_t plan_ranges(const HttpFileRequest *request) {
  const std::int32_t n = request->segmentCount;
  ProbeResult probe = probe_file_size(request);
  if (probe.error != 0) {
    report_error(probe.error_text, probe.error);
    return -1;
  }
  if (probe.size == -1) {
    report_error(" ER_RMTFZ. Remote file size is unknown!", QN_ERR_SIZE_UNKNOWN);
    return -1;
  }
  state.file_size = probe.size;
  state.url = std::move(probe.final_url);
  compute_ranges(probe.size, n, state.bounds);
  for (std::int32_t i = 0; i < n; ++i)
    std::snprintf(state.ranges[i], sizeof state.ranges[i], "%" PRId64 "-%" PRId64,
                  state.bounds[i].first, state.bounds[i].last);
  return 0;
}

}  // namespace qn
