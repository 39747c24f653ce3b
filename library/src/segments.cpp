// Segment transfers: the part files, the ranged GETs, the checks of every response, the progress
// relay and the release of all transfers.
#include <unistd.h>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "DownloadState.h"

namespace qn {

namespace {

// Larger reads mean fewer write and progress callbacks. Measured for 1 GiB over loopback in 8
// segments: 16 KiB (libcurl's default) took 1.9 s of CPU, 128 KiB 1.35 s at 12.4 MiB peak RSS;
// 512 KiB saved another 0.25 s but came close to the 16 MiB the downloader may use.
constexpr long receive_buffer_bytes = 128 * 1024;

std::string segment_name(const SegmentTransfer &segment) {
  return "Segment " + decimal(segment.index) + " of " + state.url;
}

void fail_segment(SegmentTransfer &segment, const std::string &text, std::int32_t code) {
  segment.failed = true;
  report_error(text, code);
}

// At the first data (or at the end of a transfer that sent none): the status must be 206 with a
// Content-Range naming exactly this range clamped to the file and the probed total, or 200 when
// the range covers the whole file. Returns false after reporting what is wrong.
bool check_response(SegmentTransfer &segment) {
  segment.response_checked = true;
  const ByteRange range = state.bounds[segment.index];
  const std::int64_t last = std::min(range.last, state.file_size - 1);
  const bool whole_file = range.first == 0 && last == state.file_size - 1;
  long status = 0;
  curl_easy_getinfo(segment.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {
    if (whole_file)
      return true;
    fail_segment(segment,
                 segment_name(segment) +
                     ": the server does not support byte ranges (it answered range " +
                     state.ranges[segment.index] + " with the whole file)",
                 QN_ERR_RANGES_UNSUPPORTED);
    return false;
  }
  if (status != 206) {
    fail_segment(segment,
                 segment_name(segment) + " was answered with HTTP status " + decimal(status),
                 QN_ERR_HTTP_STATUS);
    return false;
  }
  char expected[96];
  std::snprintf(expected, sizeof expected, "bytes %" PRId64 "-%" PRId64 "/%" PRId64, range.first,
                last, state.file_size);
  curl_header *header = nullptr;
  const bool present =
      curl_easy_header(segment.handle, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK;
  if (!present || std::strcmp(header->value, expected) != 0) {
    fail_segment(segment,
                 segment_name(segment) + " came with Content-Range \"" +
                     (present ? header->value : "") + "\" where \"" + expected + "\" was asked for",
                 QN_ERR_CONTENT_RANGE);
    return false;
  }
  return true;
}

}  // namespace

std::int32_t add_segment(const HttpFileRequest *request, CURLM *multi, std::int32_t i) {
  SegmentTransfer &segment = state.segments[i];
  segment.handle = nullptr;
  segment.index = i;
  segment.expected = range_bytes(state.bounds[i], state.file_size);
  segment.written = 0;
  segment.response_checked = false;
  segment.failed = false;
  segment.curl_error[0] = '\0';
  segment.path = std::string(request->destPath) + decimal(i);
  segment.file = std::fopen(segment.path.c_str(), "wbe");
  if (!segment.file) {
    report_error("The part file " + segment.path + " could not be created: " + std::strerror(errno),
                 QN_ERR_PART_CREATE);
    return QN_ERR_PART_CREATE;
  }
  // A segment without bytes keeps its empty part file and needs no transfer.
  if (segment.expected == 0)
    return 0;
  segment.handle = curl_easy_init();
  if (!segment.handle) {
    report_error("libcurl could not create a handle for segment " + decimal(i), QN_ERR_INIT);
    return QN_ERR_INIT;
  }
  CURL *h = segment.handle;
  curl_easy_setopt(h, CURLOPT_URL, state.url.c_str());
  set_common_options(h, request->port);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &segment);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, segment.curl_error);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &segment);
  curl_easy_setopt(h, CURLOPT_RANGE, state.ranges[i]);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_part_data);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, relay_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &segment);
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    report_error("libcurl could not start segment " + decimal(i), QN_ERR_INIT);
    return QN_ERR_INIT;
  }
  return 0;
}

size_t write_part_data(char *data, size_t size, size_t count, void *segment_ptr) {
  SegmentTransfer &segment = *static_cast<SegmentTransfer *>(segment_ptr);
  const size_t bytes = size * count;
  // Returning less than bytes ends the transfer with CURLE_WRITE_ERROR; its cause is reported here.
  if (!segment.response_checked && !check_response(segment))
    return 0;
  const std::int64_t room = segment.expected - segment.written;
  const size_t take = static_cast<std::int64_t>(bytes) > room ? static_cast<size_t>(room) : bytes;
  if (take > 0 && std::fwrite(data, 1, take, segment.file) != take) {
    fail_segment(segment,
                 "Writing the part file " + segment.path + " failed: " + std::strerror(errno),
                 QN_ERR_PART_WRITE);
    return 0;
  }
  segment.written += static_cast<std::int64_t>(take);
  if (take < bytes) {
    fail_segment(segment,
                 segment_name(segment) + " sent more than the " + decimal(segment.expected) +
                     " bytes of its range; the rest was refused",
                 QN_ERR_LENGTH);
    return 0;
  }
  return bytes;
}

double get_segment_speed(CURL *handle) {
  curl_off_t speed = 0;
  curl_easy_getinfo(handle, CURLINFO_SPEED_DOWNLOAD_T, &speed);
  return static_cast<double>(speed);
}

double get_segment_time(CURL *handle) {
  curl_off_t microseconds = 0;
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME_T, &microseconds);
  return static_cast<double>(microseconds) / 1e6;
}

int relay_progress(void *segment_ptr, curl_off_t dltotal, curl_off_t dlnow, curl_off_t,
                   curl_off_t) {
  const SegmentTransfer &segment = *static_cast<const SegmentTransfer *>(segment_ptr);
  const double speed = get_segment_speed(segment.handle);
  const double time = get_segment_time(segment.handle);
  // A running sum: the same figure as adding up every segment's latest report.
  state.total_received += dlnow - state.received[segment.index];
  state.received[segment.index] = dlnow;
  if (state.request.progressProc)
    state.request.progressProc(state.request.userData, static_cast<double>(state.file_size),
                               static_cast<double>(state.total_received),
                               static_cast<double>(dltotal), static_cast<double>(dlnow), speed,
                               time, segment.index);
  return 0;
}

void finish_segment(SegmentTransfer &segment, CURLcode result) {
  if (segment.failed)
    return;
  if (result != CURLE_OK) {
    const char *reason = segment.curl_error[0] ? segment.curl_error : curl_easy_strerror(result);
    fail_segment(segment, segment_name(segment) + " failed: " + reason, QN_ERR_TRANSFER);
    return;
  }
  if (!segment.response_checked && !check_response(segment))
    return;
  if (segment.written != segment.expected)
    fail_segment(segment,
                 segment_name(segment) + " received " + decimal(segment.written) +
                     " bytes where its range holds " + decimal(segment.expected),
                 QN_ERR_LENGTH);
}

void release_transfers(SegmentTransfer *segments, CURLM *multi, std::int32_t count) {
  for (std::int32_t i = 0; i < count; ++i) {
    SegmentTransfer &segment = segments[i];
    if (segment.handle) {
      curl_multi_remove_handle(multi, segment.handle);
      curl_easy_cleanup(segment.handle);
      segment.handle = nullptr;
    }
  }
  curl_multi_cleanup(multi);
  for (std::int32_t i = 0; i < count; ++i) {
    SegmentTransfer &segment = segments[i];
    if (!segment.file)
      continue;
    // The stream's buffer reaches the disk here, so a full disk may first show at the close.
    if (std::fclose(segment.file) != 0 && !segment.failed)
      fail_segment(segment,
                   "Writing the part file " + segment.path + " failed: " + std::strerror(errno),
                   QN_ERR_PART_WRITE);
    segment.file = nullptr;
  }
}

}  // namespace qn
