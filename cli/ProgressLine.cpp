#include "ProgressLine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Long enough to smooth out the bursts of a rate limiter, short enough to follow a change.
constexpr double kSpeedWindowSeconds = 3.0;

// Eighth blocks, from one eighth to a full cell.
const char *const kEighths[] = {"▏", "▎", "▍", "▌", "▋", "▊", "▉", "█"};

// A bar of `width` cells, filled by `fraction` (0..1).
std::string bar(double fraction, int width, bool utf8) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  std::string out;
  if (!utf8) {
    int full = static_cast<int>(fraction * width);
    out.append(full, '#');
    out.append(width - full, '-');
    return out;
  }
  int eighths = static_cast<int>(fraction * width * 8);
  int full = eighths / 8;
  for (int i = 0; i < full; ++i)
    out += kEighths[7];
  int cells = full;
  if (full < width && eighths % 8 != 0) {
    out += kEighths[eighths % 8 - 1];
    ++cells;
  }
  out.append(width - cells, ' ');
  return out;
}

}  // namespace

std::string format_bytes(double bytes) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char buf[32];
  if (unit == 0) {
    std::snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f %s", bytes, units[unit]);
  }
  return buf;
}

std::string format_duration(double seconds) {
  if (!(seconds >= 0) || seconds > 99 * 3600.0)
    return "--:--";
  long s = std::lround(seconds);
  char buf[32];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  }
  return buf;
}

std::string render_progress_line(const ProgressSnapshot &s, int columns, bool utf8) {
  char tail[96];
  const double fraction = s.file_size > 0 ? s.received / s.file_size : 0;
  const std::string eta = s.speed > 0 && s.file_size > 0
                              ? format_duration((s.file_size - s.received) / s.speed)
                              : "--:--";
  std::snprintf(tail, sizeof tail, " %3.0f%% %s/s ETA %s", std::floor(fraction * 100),
                format_bytes(s.speed).c_str(), eta.c_str());
  const int tail_width = static_cast<int>(std::string(tail).size());

  // The segments share what the totals leave, one separator between two; each gets at least
  // one cell, and the picture is dropped when even that does not fit.
  const int n = static_cast<int>(s.segments.size());
  const int room = columns - tail_width - 2;  // the brackets
  std::string line;
  if (n > 0 && room >= 2 * n - 1) {
    const int cell = std::min((room - (n - 1)) / n, 12);
    line += '[';
    for (int i = 0; i < n; ++i) {
      if (i > 0)
        line += '|';
      const SegmentState &seg = s.segments[i];
      double total = seg.total > 0 ? seg.total : (s.file_size > 0 ? s.file_size / n : 0);
      line += bar(total > 0 ? seg.received / total : 0, cell, utf8);
    }
    line += ']';
  }
  if (tail_width <= columns)
    line += tail;
  return line;
}

std::string render_progress_report(const ProgressSnapshot &s) {
  std::string line;
  if (s.file_size > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, "%.0f%% of ",
                  std::floor(std::clamp(s.received / s.file_size, 0.0, 1.0) * 100));
    line = percent + format_bytes(s.file_size);
  } else {
    line = format_bytes(s.received);
  }
  line += ", " + format_bytes(s.speed) + "/s";
  if (s.file_size > 0 && s.speed > 0) {
    const double left = std::max(0.0, (s.file_size - s.received) / s.speed);
    line += ", " + (left < 59.5 ? std::to_string(std::lround(left)) + " s" : format_duration(left)) +
            " left";
  }
  return line;
}

void SpeedMeter::add(double seconds, double received) {
  samples_.push_back({seconds, received});
  auto old = std::find_if(samples_.begin(), samples_.end(),
                          [&](const Sample &x) { return x.t >= seconds - kSpeedWindowSeconds; });
  // Keep one sample from before the window, so that the window is always spanned.
  if (old != samples_.begin())
    samples_.erase(samples_.begin(), old - 1);
}

double SpeedMeter::speed() const {
  if (samples_.size() < 2)
    return 0;
  const Sample &a = samples_.front();
  const Sample &b = samples_.back();
  return b.t > a.t ? (b.bytes - a.bytes) / (b.t - a.t) : 0;
}
