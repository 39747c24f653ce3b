// The library's one download state and the functions its three source files share. Nothing here
// is exported from the shared library; tests reach it through the static qnlibcurl_internal.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "qnlibcurl.h"

namespace qn {

// A segment's byte range as asked for: both ends inclusive. The last segment's range ends one
// position past the file's last byte, and servers end it at that byte.
struct ByteRange {
  std::int64_t first;
  std::int64_t last;
};

struct SegmentTransfer {
  CURL *handle;
  FILE *file;
  std::int32_t index;
  std::int64_t expected;  // bytes the part file must end with: the range clamped to the file
  std::int64_t written;
  bool response_checked;  // status and Content-Range looked at, at the first data or the end
  bool failed;            // an error of this segment has been reported
  std::string path;
  char curl_error[CURL_ERROR_SIZE];
};

struct DownloadState {
  HttpFileRequest request;
  SegmentTransfer segments[MAX_SEGMENTS];
  std::int64_t received[MAX_SEGMENTS];
  // "first-last" in decimal: 2 x 19 digits, the hyphen and the NUL fit in 48 bytes.
  char ranges[MAX_SEGMENTS][48];
  ByteRange bounds[MAX_SEGMENTS];
  std::int64_t file_size;
  std::int64_t total_received;
  std::int32_t segment_count;
  // Where the probe ended after redirects; every segment fetches this, so all read one file.
  std::string url;
  // Set by any error report of the running call; message 4 claims success only without one.
  bool error_reported;
};

extern DownloadState state;

// How long a transfer may stay silent. The defaults suit the Internet; tests shorten them.
struct StallLimits {
  long connect_timeout_ms;
  long low_speed_time_s;  // a transfer slower than 1 byte/s for this long fails
};
StallLimits default_stall_limits();
StallLimits stall_limits();
void set_stall_limits(StallLimits limits);
// Certificate authorities to trust in place of the system's (empty: the system's). Tests serve
// HTTPS with a certificate of their own.
void set_tls_ca_file(const std::string &path);

// std::to_string would leave libstdc++'s unique template symbols in our export table.
std::string decimal(std::int64_t value);
void report_message(const char *text);
void report_error(const std::string &text, std::int32_t code);
// The options every transfer of the library shares: protocols, redirects, HTTP/1.1, stalls.
void set_common_options(CURL *handle, std::int32_t port);

// Size probe and planning.
struct ProbeResult {
  std::int64_t size;   // -1 when the response declared no length
  std::int32_t error;  // 0, or the QN_ERR_ code of a probe that failed
  std::string error_text;
  std::string final_url;
};
ProbeResult probe_file_size(const HttpFileRequest *request);
void compute_ranges(std::int64_t size, std::int32_t count, ByteRange *out);
std::int64_t range_bytes(ByteRange range, std::int64_t size);  // bytes of the file it covers
std::int32_t plan_ranges(const HttpFileRequest *request);

// Segments.
std::int32_t add_segment(const HttpFileRequest *request, CURLM *multi, std::int32_t i);
size_t write_part_data(char *data, size_t size, size_t count, void *segment);
int relay_progress(void *segment, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                   curl_off_t ulnow);
double get_segment_speed(CURL *handle);
double get_segment_time(CURL *handle);
// Checks a finished transfer and reports what went wrong with it.
void finish_segment(SegmentTransfer &segment, CURLcode result);
void release_transfers(SegmentTransfer *segments, CURLM *multi, std::int32_t count);

}  // namespace qn
