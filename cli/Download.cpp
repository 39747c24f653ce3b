#include "Download.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <langinfo.h>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FileStream.h"
#include "PartJoiner.h"
#include "ProgressLine.h"
#include "qnlibcurl.h"

namespace {

using Clock = std::chrono::steady_clock;

// A few redraws a second: enough to look alive, cheap enough to stay out of the profile.
constexpr double kRedrawSeconds = 0.25;

struct Error {
  std::string text;
  int code;
  int more = 0;  // further reports of the same kind, from other segments
};

struct Session {
  const Options *options = nullptr;
  bool live = false;  // a terminal to draw the progress line on
  bool utf8 = false;
  Clock::time_point start;
  double last_draw = -1;
  ProgressSnapshot progress;
  SpeedMeter meter;
  std::vector<Error> errors;
  TPartJoin *join = nullptr;
  int sizes_known = 0;      // segments whose byte count the server has declared
  bool join_tried = false;  // copying ahead is considered once, when every size is known
};

// Once every segment's size is known, the join can copy ahead while the transfers run.
void start_join_when_sizes_known(Session &s) {
  const auto &segs = s.progress.segments;
  if (s.join_tried || s.sizes_known != static_cast<int>(segs.size()))
    return;
  s.join_tried = true;
  std::vector<std::int64_t> sizes;
  double sum = 0;
  for (const SegmentState &seg : segs) {
    sizes.push_back(static_cast<std::int64_t>(seg.total));
    sum += seg.total;
  }
  // A server that ignored the ranges declares more than the file: nothing to copy ahead.
  if (sum == s.progress.file_size)
    s.join->Start(sizes);
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

void draw(Session &s, double now) {
  s.last_draw = now;
  s.meter.add(now, s.progress.received);
  s.progress.speed = s.meter.speed();
  // One column spare: writing the last one makes some terminals wrap.
  std::string line = "\r";
  line += render_progress_line(s.progress, terminal_columns() - 1, s.utf8);
  line += "\x1b[K";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void clear_line() {
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, "\r\x1b[K", 4);
}

void on_progress(void *user, double fileSize, double receivedAll, double segmentTotal,
                 double segmentReceived, double, double, int32_t segmentIndex) {
  Session &s = *static_cast<Session *>(user);
  if (segmentIndex >= 0 && segmentIndex < static_cast<int32_t>(s.progress.segments.size())) {
    SegmentState &seg = s.progress.segments[segmentIndex];
    if (seg.total <= 0 && segmentTotal > 0)
      ++s.sizes_known;
    seg = {segmentTotal, segmentReceived};
  }
  s.progress.file_size = fileSize;
  s.progress.received = receivedAll;
  start_join_when_sizes_known(s);
  if (!s.live)
    return;
  double now = seconds_since(s.start);
  if (now - s.last_draw >= kRedrawSeconds)
    draw(s, now);
}

void on_error(void *user, const char *text, int32_t code) {
  Session &s = *static_cast<Session *>(user);
  std::string t = text ? text : "";
  // The library's texts may start with a blank; a line of ours starts with the program name.
  t.erase(0, t.find_first_not_of(' '));
  // Every segment may hit the same wall; say it once.
  for (Error &e : s.errors) {
    if (e.code == code) {
      if (e.text != t)
        ++e.more;
      return;
    }
  }
  s.errors.push_back({t, code});
}

int status_for(int code) {
  switch (code) {
    case QN_ERR_PROBE_FAILED:
    case QN_ERR_TRANSFER:
    case QN_ERR_DOWNLOAD_PROCESS:
      return kExitNetwork;
    case QN_ERR_SIZE_UNKNOWN:
    case QN_ERR_PROBE_STATUS:
    case QN_ERR_HTTP_STATUS:
    case QN_ERR_RANGES_UNSUPPORTED:
    case QN_ERR_CONTENT_RANGE:
    case QN_ERR_LENGTH:
      return kExitServer;
    case QN_ERR_PART_CREATE:
    case QN_ERR_PART_WRITE:
      return kExitFileIo;
    case QN_ERR_PROTOCOL:
    case QN_ERR_SEGMENT_COUNT:
    case QN_ERR_BAD_REQUEST:
      return kExitUsage;
    default:
      return kExitGeneric;
  }
}

void print_error(const std::string &text) {
  std::fprintf(stderr, "tessel-get: %s\n", text.c_str());
}

// Part file names, made before any signal can arrive, for the handler below.
std::vector<std::string> g_part_names;

// Ctrl-C mid-download must not leave a litter of part files; unlink is async-signal-safe.
void on_signal(int sig) {
  for (const std::string &name : g_part_names)
    ::unlink(name.c_str());
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void guard_part_files(const std::string &dest, int count, const std::string &temporary) {
  for (int i = 0; i < count; ++i)
    g_part_names.push_back(part_file_name(dest, i));
  if (!temporary.empty())
    g_part_names.push_back(temporary);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
}

void release_part_files() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::signal(sig, SIG_DFL);
  g_part_names.clear();
}

// The bytes on disk, or -1 when a part file is missing.
double bytes_in_parts(const std::string &dest, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) {
    struct stat st;
    if (::stat(part_file_name(dest, i).c_str(), &st) != 0)
      return -1;
    sum += static_cast<double>(st.st_size);
  }
  return sum;
}

// The library leaves part files only when it ran the transfers (result 1); when it stopped
// before, a file of a part file's name is not this download's.
int fail(const std::string &dest, int count, int result, int status) {
  if (result == 1)
    remove_part_files(dest, count);
  release_part_files();
  return status;
}

}  // namespace

int run_download(const Options &o) {
  Session s;
  s.options = &o;
  s.live = !o.quiet && ::isatty(STDERR_FILENO);
  if (s.live) {
    std::setlocale(LC_CTYPE, "");
    s.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  }
  s.progress.segments.resize(o.connections);
  s.start = Clock::now();
  // A reader of our standard error that went away must not kill us before the part files are
  // removed: the write fails instead, and the exit status still tells what happened.
  ::signal(SIGPIPE, SIG_IGN);

  HttpFileRequest request{};
  request.url = o.url.c_str();
  request.port = 0;  // the URL's own port
  request.destPath = o.output.c_str();
  request.segmentCount = o.connections;
  request.progressProc = on_progress;
  request.errorProc = on_error;
  request.userData = &s;

  // The destination is checked, and its temporary file made, before a byte is fetched.
  std::unique_ptr<TPartJoin> join;
  try {
    join = std::make_unique<TPartJoin>(o.output, o.connections);
  } catch (const EStreamError &e) {
    print_error(e.what());
    return kExitFileIo;
  }
  s.join = join.get();

  guard_part_files(o.output, o.connections, join->TemporaryName());
  const int result = curl_qnGetHttpFile(&request);
  if (!s.errors.empty() || result != 1)
    join.reset();  // takes its temporary file along
  if (s.live) {
    clear_line();
  }

  if (!s.errors.empty()) {
    for (const Error &e : s.errors) {
      print_error(e.more == 0 ? e.text
                              : e.text + " (and " + std::to_string(e.more) + " more segment" +
                                    (e.more == 1 ? "" : "s") + " alike)");
    }
    return fail(o.output, o.connections, result, status_for(s.errors.front().code));
  }
  if (result != 1) {
    print_error("the download of '" + o.url + "' did not start");
    return fail(o.output, o.connections, result, kExitGeneric);
  }
  // The library reports what it sees go wrong; the bytes on disk are the final word.
  const double on_disk = bytes_in_parts(o.output, o.connections);
  if (s.progress.file_size > 0 && on_disk != s.progress.file_size) {
    char text[160];
    std::snprintf(text, sizeof text, "incomplete download: %.0f of %.0f bytes arrived",
                  on_disk < 0 ? 0 : on_disk, s.progress.file_size);
    print_error(text);
    join.reset();
    return fail(o.output, o.connections, result, kExitGeneric);
  }

  try {
    join->Finish();
  } catch (const EStreamError &e) {
    print_error(e.what());
    join.reset();
    return fail(o.output, o.connections, result, kExitFileIo);
  }
  release_part_files();

  if (!o.quiet) {
    const double took = seconds_since(s.start);
    const double size = s.progress.file_size > 0 ? s.progress.file_size : on_disk;
    std::fprintf(stderr, "tessel-get: saved '%s' (%s) in %.2f s, %s/s\n", o.output.c_str(),
                 format_bytes(size).c_str(), took,
                 format_bytes(took > 0 ? size / took : 0).c_str());
  }
  return kExitOk;
}
