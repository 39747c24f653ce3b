#include "Download.h"

#include <langinfo.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DownloadSession.h"
#include "EngineFetcher.h"
#include "ProgressLine.h"

namespace {

using Clock = std::chrono::steady_clock;

// A few redraws a second: enough to look alive, cheap enough to stay out of the profile.
constexpr double kRedrawSeconds = 0.25;
// Without a terminal, a line this often: a log of a long download shows life, a short one
// stays one line.
constexpr double kReportSeconds = 3;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int terminal_columns() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
    return ws.ws_col;
  return 80;
}

void write_error_stream(const std::string &text) {
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

void print_line(const std::string &text) {
  std::fprintf(stderr, "tessel-get: %s\n", text.c_str());
}

// The download a signal stops, and the signal that did, for the exit status.
Fetcher *g_running = nullptr;
volatile sig_atomic_t g_stop_signal = 0;

// Ctrl-C stops the download, which keeps what has arrived for the next run; a second one ends
// the program at once (the state on disk stays consistent either way).
void on_signal(int sig) {
  g_stop_signal = sig;
  if (g_running != nullptr)
    g_running->stop();
}

void guard_download(Fetcher &fetcher) {
  g_running = &fetcher;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
}

void release_download() {
  g_running = nullptr;
}

qn::Options engine_options(const Options &o) {
  qn::Options e;
  e.connections = o.connections;
  e.min_split = o.min_split;
  e.want_digest = true;
  e.request.headers = o.headers;
  e.request.user_agent = o.user_agent;
  e.request.referer = o.referer;
  e.request.user = o.user;
  e.request.password = o.password;
  e.request.netrc = o.netrc;
  e.request.location_trusted = o.location_trusted;
  e.request.proxy = o.proxy;
  e.request.insecure = o.insecure;
  e.request.ca_file = o.ca_certificate;
  e.request.connect_timeout = std::chrono::milliseconds(std::llround(o.connect_timeout * 1000));
  e.request.limit_rate = o.limit_rate;
  e.retry.tries = o.tries;
  e.retry.first_wait = std::chrono::milliseconds(std::llround(o.retry_wait * 1000));
  return e;
}

// The progress of one download on standard error: the live line on a terminal, a report line
// now and then otherwise, nothing with -q.
class Progress : public FetchEvents {
 public:
  Progress(const Options &o) : quiet_(o.quiet) {
    live_ = !o.quiet && ::isatty(STDERR_FILENO);
    if (live_) {
      std::setlocale(LC_CTYPE, "");
      utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    }
    snapshot_.segments.resize(o.connections);
  }

  void on_progress(std::int64_t fileSize, std::int64_t received, int segment,
                   std::int64_t segmentTotal, std::int64_t segmentReceived) override {
    if (segment >= 0 && segment < static_cast<int>(snapshot_.segments.size())) {
      snapshot_.segments[segment] = {static_cast<double>(segmentTotal),
                                     static_cast<double>(segmentReceived)};
    }
    snapshot_.file_size = fileSize > 0 ? static_cast<double>(fileSize) : 0;
    snapshot_.received = static_cast<double>(received);
    if (quiet_)
      return;
    const double now = seconds_since(start_);
    // The speed is sampled as often as a terminal is redrawn, also between report lines, so
    // that the first report already spans its seconds instead of saying 0 B/s.
    if (now - last_sample_ >= kRedrawSeconds) {
      last_sample_ = now;
      meter_.add(now, snapshot_.received);
    }
    if (now - last_draw_ < (live_ ? kRedrawSeconds : kReportSeconds))
      return;
    last_draw_ = now;
    snapshot_.speed = meter_.speed();
    if (live_) {
      // One column spare: writing the last one makes some terminals wrap.
      write_error_stream("\r" + render_progress_line(snapshot_, terminal_columns() - 1, utf8_) +
                         "\x1b[K");
      drawn_ = true;
    } else {
      write_error_stream("tessel-get: " + render_progress_report(snapshot_) + "\n");
    }
  }

  void on_message(const std::string &text) override {
    if (quiet_)
      return;
    clear();
    print_line(text);
  }

  void clear() {
    if (drawn_)
      write_error_stream("\r\x1b[K");
    drawn_ = false;
  }

  double seconds() const { return seconds_since(start_); }

 private:
  bool quiet_;
  bool live_ = false;
  bool utf8_ = false;
  bool drawn_ = false;
  Clock::time_point start_ = Clock::now();
  double last_draw_ = 0;
  double last_sample_ = -kRedrawSeconds;
  ProgressSnapshot snapshot_;
  SpeedMeter meter_;
};

int exit_status_for(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::File:
      return kExitFileIo;
    case ErrorKind::Network:
      return kExitNetwork;
    case ErrorKind::Server:
      return kExitServer;
    case ErrorKind::Usage:
      return kExitUsage;
    case ErrorKind::Checksum:
      return kExitChecksum;
    case ErrorKind::Busy:
      return kExitBusy;
    case ErrorKind::Other:
      break;
  }
  return kExitGeneric;
}

// "saved 'f.bin' (50.0 MiB) in 6.41 s, 7.8 MiB/s". After a resume the time and speed are this
// run's, so they go with this run's bytes: "saved 'f.bin' (50.0 MiB): 27.0 MiB in 3.40 s,
// 7.9 MiB/s (23.0 MiB were already here)".
std::string status_line(const std::string &what, double size, double resumed, double took) {
  const double fetched = size - resumed;
  char text[64];
  std::snprintf(text, sizeof text, " in %.2f s, ", took);
  const std::string speed = format_bytes(took > 0 ? fetched / took : 0) + "/s";
  if (resumed <= 0)
    return what + " (" + format_bytes(size) + ")" + text + speed;
  return what + " (" + format_bytes(size) + "): " + format_bytes(fetched) + text + speed + " (" +
         format_bytes(resumed) + (resumed == 1 ? " was" : " were") + " already here)";
}

}  // namespace

int stop_signal() {
  return g_stop_signal;
}

DownloadResult run_download(const Options &o, const std::string &url) {
  // A reader that goes away (tessel-get ... 2>&1 | head) must not kill us before the files are
  // removed: the write fails instead, and the exit status still tells what happened.
  ::signal(SIGPIPE, SIG_IGN);

  SessionOptions so;
  so.url = url;
  so.output = o.output;
  so.directory = o.directory;
  so.overwrite = o.overwrite;
  so.resume = o.resume;
  so.checksum = o.checksum;

  Progress progress(o);
  EngineFetcher fetcher(engine_options(o));
  guard_download(fetcher);
  const SessionResult r = run_session(so, fetcher, progress);
  release_download();
  progress.clear();

  DownloadResult result;
  if (!r.saved) {
    for (const std::string &e : r.errors)
      print_line(e);
    result.status = exit_status_for(r.kind);
    result.reason = r.errors.empty() ? "stopped" : r.errors.front();
    result.stopped = r.stopped;
    if (o.output == "-" && r.kind == ErrorKind::File && !r.stopped && !r.errors.empty() &&
        r.errors.front().find(r.work_path) != std::string::npos) {
      // The file is put together before it goes out in order: where is not obvious.
      const auto slash = r.work_path.rfind('/');
      print_line("standard output gets the file once it is whole, put together in '" +
                 (slash == std::string::npos ? std::string(".") : r.work_path.substr(0, slash)) +
                 "' first: set TMPDIR to a folder with room for it");
    }
    if (r.kept && !o.quiet)
      print_line("what arrived is kept in '" + r.work_path +
                 "': the same command continues the download");
    return result;
  }
  if (!o.quiet) {
    const std::string saved =
        r.saved_as.empty() ? "wrote standard output" : "saved '" + r.saved_as + "'";
    std::string line =
        status_line(saved, static_cast<double>(r.size),
                    static_cast<double>(std::min(r.resumed, r.size)), progress.seconds());
    if (!r.checked.empty())
      line += ", " + r.checked + " verified";
    if (!r.wanted.empty())
      line += "; '" + r.wanted + "' was there already (--overwrite replaces it)";
    print_line(line);
  }
  return result;
}
