#include "ProgressLine.h"

#include <gtest/gtest.h>

namespace {

// Terminal cells of a UTF-8 text whose characters are all one cell wide.
int cells(const std::string &s) {
  int n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

ProgressSnapshot halfway(int n) {
  ProgressSnapshot s;
  s.file_size = 1000.0 * n;
  s.received = 500.0 * n;
  s.speed = 250;
  for (int i = 0; i < n; ++i)
    s.segments.push_back({1000, 500});
  return s;
}

}  // namespace

TEST(ProgressLine, NeverWiderThanTheTerminal) {
  for (bool utf8 : {false, true}) {
    for (int n : {1, 5, 8, 16, 30}) {
      for (int columns = 10; columns <= 200; columns += 7) {
        std::string line = render_progress_line(halfway(n), columns, utf8);
        EXPECT_LE(cells(line), columns) << "n=" << n << " columns=" << columns;
      }
    }
  }
}

TEST(ProgressLine, ShowsEachSegmentAndTheTotals) {
  ProgressSnapshot s = halfway(2);
  s.segments[1].received = 1000;  // one done, one half done
  s.received = 1500;
  EXPECT_EQ(render_progress_line(s, 80, false),
            "[######------|############]  75% 250 B/s ETA 0:02");
  EXPECT_EQ(render_progress_line(s, 40, true), "[███▌   |███████]  75% 250 B/s ETA 0:02");
  // Too narrow for a picture: the totals alone.
  EXPECT_EQ(render_progress_line(s, 30, false), "[#-|##]  75% 250 B/s ETA 0:02");
  EXPECT_EQ(render_progress_line(s, 24, false), "  75% 250 B/s ETA 0:02");
}

TEST(ProgressLine, UnknownSizesShowNoEstimate) {
  ProgressSnapshot s;
  s.segments.resize(3);
  EXPECT_EQ(render_progress_line(s, 30, false), "[-|-|-]   0% 0 B/s ETA --:--");
}

TEST(ProgressLine, FormatsBytesAndDurations) {
  EXPECT_EQ(format_bytes(0), "0 B");
  EXPECT_EQ(format_bytes(1023), "1023 B");
  EXPECT_EQ(format_bytes(1024), "1.0 KiB");
  EXPECT_EQ(format_bytes(64.0 * 1024 * 1024), "64.0 MiB");
  EXPECT_EQ(format_bytes(1.5 * 1024 * 1024 * 1024), "1.5 GiB");
  EXPECT_EQ(format_duration(0), "0:00");
  EXPECT_EQ(format_duration(61.4), "1:01");
  EXPECT_EQ(format_duration(3723), "1:02:03");
  EXPECT_EQ(format_duration(-1), "--:--");
  EXPECT_EQ(format_duration(1e12), "--:--");
}

TEST(ProgressLine, ReportForLogs) {
  ProgressSnapshot s;
  s.file_size = 64.0 * 1024 * 1024;
  s.received = s.file_size * 0.456;
  s.speed = 12.3 * 1024 * 1024;
  EXPECT_EQ(render_progress_report(s), "45% of 64.0 MiB, 12.3 MiB/s, 3 s left");
  s.speed = 100 * 1024;
  EXPECT_EQ(render_progress_report(s), "45% of 64.0 MiB, 100.0 KiB/s, 5:57 left");
  s.speed = 0;  // stalled: no estimate rather than an endless one
  EXPECT_EQ(render_progress_report(s), "45% of 64.0 MiB, 0 B/s");
  s.file_size = 0;
  s.received = 12.0 * 1024 * 1024;
  s.speed = 3.1 * 1024 * 1024;
  EXPECT_EQ(render_progress_report(s), "12.0 MiB, 3.1 MiB/s");
}

TEST(SpeedMeter, AveragesOverTheRecentWindow) {
  SpeedMeter m;
  EXPECT_EQ(m.speed(), 0);
  m.add(0, 0);
  m.add(1, 1000);
  EXPECT_DOUBLE_EQ(m.speed(), 1000);
  // A burst long ago stops counting once it has left the window.
  for (int t = 2; t <= 10; ++t)
    m.add(t, 1000 + (t - 1) * 100.0);
  EXPECT_NEAR(m.speed(), 100, 1);
}
