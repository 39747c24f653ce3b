#include "Download.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <langinfo.h>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Checksum.h"
#include "Destination.h"
#include "FileName.h"
#include "FileStream.h"
#include "PartJoiner.h"
#include "ProgressLine.h"
#include "Urls.h"
#include "qnlibcurl.h"

namespace {

using Clock = std::chrono::steady_clock;

// A few redraws a second: enough to look alive, cheap enough to stay out of the profile.
constexpr double kRedrawSeconds = 0.25;
// Without a terminal, a line this often: a log of a long download shows life, a short one
// stays one line.
constexpr double kReportSeconds = 3;

struct Error {
  std::string text;
  int code;
  int more = 0;  // further reports of the same kind, from other segments
};

struct Session {
  const Options *options = nullptr;
  bool live = false;     // a terminal to draw the progress line on
  bool reports = false;  // no terminal: a line now and then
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

void report(Session &s, double now) {
  s.last_draw = now;
  s.meter.add(now, s.progress.received);
  s.progress.speed = s.meter.speed();
  const std::string line = "tessel-get: " + render_progress_report(s.progress) + "\n";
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
  const double now = seconds_since(s.start);
  if (s.live && now - s.last_draw >= kRedrawSeconds)
    draw(s, now);
  if (s.reports && now - s.last_draw >= kReportSeconds)
    report(s, now);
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

// The names of this download's files, made before any signal can arrive, for the handler below.
std::vector<std::string> g_own_files;

// Ctrl-C mid-download must not leave a litter of part files; unlink is async-signal-safe.
void on_signal(int sig) {
  for (const std::string &name : g_own_files)
    ::unlink(name.c_str());
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void guard_files(const std::string &work, int count, const std::string &temporary) {
  g_own_files.push_back(work);
  for (int i = 0; i < count; ++i)
    g_own_files.push_back(part_file_name(work, i));
  if (!temporary.empty())
    g_own_files.push_back(temporary);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
}

void release_files() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    ::signal(sig, SIG_DFL);
  g_own_files.clear();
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

std::string temporary_folder() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The file the download is assembled in, made exclusively beside where it goes, so that no
// name of anyone else's is touched: ".NAME.tessel-RANDOM". The library's part files are this
// name followed by their index, which the length leaves room for.
std::string reserve_work_file(const std::string &folder, const std::string &name) {
  const std::size_t limit = file_name_limit(folder);
  std::random_device seed;
  std::mt19937 rng(seed());
  for (int attempt = 0;; ++attempt) {
    const std::string suffix = ".tessel-" + std::to_string(rng() % 1000000000);
    const std::size_t room = limit - suffix.size() - 1 - 2;  // the dot, two digits of index
    const std::string leaf = "." + plain_file_name(name, room) + suffix;
    const std::string path = path_in(folder, leaf);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST || attempt == 100) {
      throw EFCreateError("Cannot create file \"" + ExpandFileName(path_in(folder, name)) +
                          "\". " + std::strerror(errno));
    }
  }
}

std::string status_line(const std::string &what, double size, double took) {
  char text[64];
  std::snprintf(text, sizeof text, " in %.2f s, ", took);
  return what + " (" + format_bytes(size) + ")" + text + format_bytes(took > 0 ? size / took : 0) +
         "/s";
}

}  // namespace

DownloadResult run_download(const Options &o, const std::string &url) {
  Session s;
  s.options = &o;
  s.live = !o.quiet && ::isatty(STDERR_FILENO);
  s.reports = !o.quiet && !s.live;
  s.last_draw = 0;
  if (s.live) {
    std::setlocale(LC_CTYPE, "");
    s.utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  }
  s.progress.segments.resize(o.connections);
  s.start = Clock::now();
  // A reader of our standard error that went away must not kill us before the part files are
  // removed: the write fails instead, and the exit status still tells what happened.
  ::signal(SIGPIPE, SIG_IGN);

  DownloadResult result;
  auto failed = [&](const std::string &text, int status) {
    print_error(text);
    if (result.reason.empty())
      result = {status, text};
    return result;
  };

  const Destination dest = plan_destination(o.output, o.directory, url);
  const std::string folder = dest.kind == Destination::kFile ? dest.folder : temporary_folder();
  std::string work;
  try {
    make_folders(folder);
    work = reserve_work_file(folder, dest.kind == Destination::kFile ? dest.name : "stdout");
  } catch (const EStreamError &e) {
    return failed(e.what(), kExitFileIo);
  }

  HttpFileRequest request{};
  request.url = url.c_str();
  request.port = 0;  // the URL's own port
  request.destPath = work.c_str();
  request.segmentCount = o.connections;
  request.progressProc = on_progress;
  request.errorProc = on_error;
  request.userData = &s;

  // The join's own temporary file is made, and the folder checked, before a byte is fetched.
  std::unique_ptr<TPartJoin> join;
  try {
    join = std::make_unique<TPartJoin>(work, o.connections);
  } catch (const EStreamError &e) {
    ::unlink(work.c_str());
    return failed(e.what(), kExitFileIo);
  }
  s.join = join.get();

  guard_files(work, o.connections, join->TemporaryName());
  const int ran = curl_qnGetHttpFile(&request);
  // Every way out below removes what this download made and keeps everything else.
  auto clean_up = [&] {
    join.reset();  // takes its temporary file along
    if (ran == 1)
      remove_part_files(work, o.connections);
    ::unlink(work.c_str());
    release_files();
  };
  if (s.live)
    clear_line();

  if (!s.errors.empty()) {
    for (const Error &e : s.errors) {
      failed(e.more == 0 ? e.text
                         : e.text + " (and " + std::to_string(e.more) + " more segment" +
                               (e.more == 1 ? "" : "s") + " alike)",
             status_for(e.code));
    }
    clean_up();
    return result;
  }
  if (ran != 1) {
    clean_up();
    return failed("the download of '" + shown_url(url) + "' did not start", kExitGeneric);
  }
  // The library reports what it sees go wrong; the bytes on disk are the final word.
  const double on_disk = bytes_in_parts(work, o.connections);
  if (s.progress.file_size > 0 && on_disk != s.progress.file_size) {
    char text[160];
    std::snprintf(text, sizeof text, "incomplete download: %.0f of %.0f bytes arrived",
                  on_disk < 0 ? 0 : on_disk, s.progress.file_size);
    clean_up();
    return failed(text, kExitGeneric);
  }

  try {
    join->Finish();
  } catch (const EStreamError &e) {
    clean_up();
    return failed(e.what(), kExitFileIo);
  }
  join.reset();

  // Checked before the file takes its name: a wrong file never replaces anything.
  if (o.checksum) {
    std::vector<unsigned char> got;
    try {
      got = file_digest(work, o.checksum->algorithm);
    } catch (const EStreamError &e) {
      clean_up();
      return failed(e.what(), kExitFileIo);
    }
    if (got != o.checksum->bytes) {
      clean_up();
      return failed("checksum mismatch for '" + shown_url(url) + "': " +
                        digest_name(o.checksum->algorithm) + " is " + to_hex(got) +
                        ", expected " + to_hex(o.checksum->bytes) + "; the download was removed",
                    kExitChecksum);
    }
  }

  std::string saved;
  try {
    if (dest.kind == Destination::kFile) {
      const std::string name = commit_file(work, dest.folder, dest.name, o.overwrite);
      saved = "saved '" + path_in(dest.folder, name) + "'";
      if (name != dest.name)
        saved += " ('" + dest.name + "' exists; --overwrite replaces it)";
    } else if (dest.kind == Destination::kStream) {
      copy_file_to(work, STDOUT_FILENO, "/dev/stdout");
      saved = "wrote standard output";
    } else {
      const int fd = ::open(dest.name.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) {
        throw EFCreateError("Cannot create file \"" + ExpandFileName(dest.name) + "\". " +
                            std::strerror(errno));
      }
      try {
        copy_file_to(work, fd, dest.name);
      } catch (...) {
        ::close(fd);
        throw;
      }
      ::close(fd);
      saved = "wrote '" + dest.name + "'";
    }
  } catch (const EStreamError &e) {
    clean_up();
    return failed(e.what(), kExitFileIo);
  }
  if (dest.kind != Destination::kFile)
    ::unlink(work.c_str());
  release_files();

  if (!o.quiet) {
    const double size = s.progress.file_size > 0 ? s.progress.file_size : on_disk;
    std::fprintf(stderr, "tessel-get: %s\n",
                 status_line(saved, size, seconds_since(s.start)).c_str());
  }
  return result;
}
