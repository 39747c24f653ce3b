// The live progress line of tessel-get: one small bar per segment, then the totals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SegmentState {
  double total = 0;  // expected bytes; 0 while unknown
  double received = 0;
};

struct ProgressSnapshot {
  std::vector<SegmentState> segments;
  double file_size = 0;  // 0 while unknown
  double received = 0;
  double speed = 0;  // bytes per second, over the last few seconds
};

// "1.5 MiB", "512 B": binary units, one decimal from KiB on.
std::string format_bytes(double bytes);
// "0:07", "12:03", "1:02:03"; "--:--" when the time is unknown or absurd.
std::string format_duration(double seconds);

// The line, at most `columns` characters wide (as the terminal counts them). With utf8 the
// bars use eighth blocks, otherwise '#' and '-'.
std::string render_progress_line(const ProgressSnapshot &s, int columns, bool utf8);

// The line written every few seconds when standard error is not a terminal, for logs:
// "45% of 64.0 MiB, 12.3 MiB/s, 3 s left"; "12.0 MiB, 3.1 MiB/s" while the size is unknown.
std::string render_progress_report(const ProgressSnapshot &s);

// Bytes per second over a sliding window of recent samples.
class SpeedMeter {
 public:
  void add(double seconds, double received);
  double speed() const;

 private:
  struct Sample {
    double t, bytes;
  };
  std::vector<Sample> samples_;
};
