#include "Display.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

// A few redraws a second: enough to look alive, cheap enough to stay out of the profile.
constexpr double kRedrawSeconds = 0.25;
// Without a terminal, a line this often per download: a log of a long download shows life, a
// short one stays one line.
constexpr double kReportSeconds = 3;

void write_error_stream(const std::string &text) {
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
}

winsize terminal_size() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0)
    ws.ws_col = 80;
  if (ws.ws_row == 0)
    ws.ws_row = 24;
  return ws;
}

}  // namespace

Display::Display(const Options &o, bool list, int count)
    : quiet_(o.quiet), live_(!o.quiet && ::isatty(STDERR_FILENO)), list_(list), count_(count) {
  if (live_) {
    std::setlocale(LC_CTYPE, "");
    utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  }
}

Display::~Display() {
  clear();
}

double Display::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

int Display::add(const std::string &name, int connections) {
  Row &row = rows_[next_id_];
  row.name = name;
  row.start = std::chrono::steady_clock::now();
  row.snapshot.segments.resize(static_cast<std::size_t>(connections));
  row.last_report = now();
  return next_id_++;
}

void Display::progress(int id, std::int64_t fileSize, std::int64_t received, int segment,
                       std::int64_t segmentTotal, std::int64_t segmentReceived) {
  const auto it = rows_.find(id);
  if (it == rows_.end())
    return;
  ProgressSnapshot &s = it->second.snapshot;
  if (segment >= 0 && segment < static_cast<int>(s.segments.size()))
    s.segments[static_cast<std::size_t>(segment)] = {static_cast<double>(segmentTotal),
                                                     static_cast<double>(segmentReceived)};
  s.file_size = fileSize > 0 ? static_cast<double>(fileSize) : 0;
  s.received = static_cast<double>(received);
  if (quiet_)
    return;
  // The speed is sampled as often as a terminal is redrawn, also between report lines, so that
  // the first report already spans its seconds instead of saying 0 B/s.
  const double at = now();
  if (at - it->second.last_sample >= kRedrawSeconds) {
    it->second.last_sample = at;
    it->second.meter.add(at, s.received);
  }
  if (!live_ && at - it->second.last_report >= kReportSeconds)
    report(it->second, at);
  tick();
}

void Display::report(Row &row, double at) {
  row.last_report = at;
  row.snapshot.speed = row.meter.speed();
  line((list_ ? row.name + ": " : std::string()) + render_progress_report(row.snapshot));
}

void Display::finish(int id, bool saved, double bytes) {
  rows_.erase(id);
  if (saved) {
    ++saved_;
    finished_bytes_ += bytes;
  } else {
    ++failed_;
  }
  // Its outcome's line follows, and redraws the rest.
}

double Display::seconds(int id) const {
  const auto it = rows_.find(id);
  if (it == rows_.end())
    return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - it->second.start).count();
}

void Display::line(const std::string &text, bool error) {
  if (quiet_ && !error)
    return;
  std::string out = clear_block(drawn_) + "tessel-get: " + text + "\n";
  drawn_ = 0;
  write_error_stream(out);
  // Back at once, so that a burst of lines does not leave the terminal without progress.
  if (live_ && !rows_.empty())
    draw();
}

void Display::tick() {
  if (!live_ || now() - last_draw_ < kRedrawSeconds)
    return;
  draw();
}

void Display::draw() {
  last_draw_ = now();
  const winsize ws = terminal_size();
  std::vector<std::string> lines;
  if (!list_) {
    if (rows_.empty())
      return;
    Row &row = rows_.begin()->second;
    row.snapshot.speed = row.meter.speed();
    // One column spare: writing the last one makes some terminals wrap.
    lines.push_back(render_progress_line(row.snapshot, ws.ws_col - 1, utf8_));
  } else {
    std::vector<DownloadRow> shown;
    ListTotals totals;
    totals.count = count_;
    totals.saved = saved_;
    totals.failed = failed_;
    totals.received = finished_bytes_;
    for (auto &[id, row] : rows_) {
      const double speed = row.meter.speed();
      shown.push_back({row.name, row.snapshot.file_size, row.snapshot.received, speed});
      totals.received += row.snapshot.received;
      totals.speed += speed;
    }
    totals.running = static_cast<int>(rows_.size());
    lines = render_list_block(shown, totals, ws.ws_col, ws.ws_row, utf8_);
  }
  write_error_stream(redraw_block(drawn_, lines));
  drawn_ = static_cast<int>(lines.size());
}

void Display::clear() {
  if (drawn_ > 0)
    write_error_stream(clear_block(drawn_));
  drawn_ = 0;
}
