// The progress display: what one report of the library shows, with the tick count fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimer>

#include "CURLProgress.h"
#include "DownloadJob.h"
#include "Downloads.h"
#include "Files.h"
#include "TestServer.h"
#include "WindowTesting.h"
#include "platform/Gauge.h"

using namespace tessel::test;

namespace {

struct Report {
  double fileSize = 1048576;
  double receivedAll = 0;
  double segmentTotal = 262144;
  double segmentReceived = 0;
  double segmentSpeed = 0;
  double segmentTime = 0;
  int32_t segmentIndex = 0;
};

class Progress : public testing::Test {
 protected:
  // A download of `count` segments that started at tick `start`, as the command leaves it
  // just before the library call.
  void Start(int count, std::uint32_t start = 1000) {
    form().DownloadRequest.segmentCount = count;
    form().CP->setProgressNumberParts(count);
    form().CP->BuildParts();
    form().btnLVClick();
    form().LastUpdateTick = start;
  }

  void Send(const Report &r, std::uint32_t tick) {
    SetTickCountForTesting(tick);
    ProgressCallback(nullptr, r.fileSize, r.receivedAll, r.segmentTotal, r.segmentReceived,
                     r.segmentSpeed, r.segmentTime, r.segmentIndex);
  }

  QString Cell(int row, int column) { return form().lv1->topLevelItem(row)->text(column); }
  TkvForm &form() { return window.form; }

  ShownWindow window;
};

TEST_F(Progress, SpeedAndEstimateWaitForMoreThan75Milliseconds) {
  Start(5, 1000);
  Report r;
  r.segmentSpeed = 2048;

  Send(r, 1075);
  EXPECT_EQ(form().lbl7->text(), "");
  EXPECT_EQ(form().lbl11->text(), "lbl11");
  EXPECT_EQ(form().lbl12->text(), "lbl12");
  EXPECT_EQ(form().LastUpdateTick, 1000u);
  EXPECT_EQ(form().ReportTick, 1075u);

  Send(r, 1076);
  // 2 KiB/s for each of 5 segments; 1 MiB at 10 KiB/s takes 102.4 s.
  EXPECT_EQ(form().lbl7->text(), "10 KB/s");
  EXPECT_EQ(form().lbl11->text(), "00:01:42");
  EXPECT_EQ(form().lbl12->text(), "102");
  EXPECT_EQ(form().LastUpdateTick, 1076u);

  // The next update is again more than 75 ms away.
  r.segmentSpeed = 4096;
  Send(r, 1151);
  EXPECT_EQ(form().lbl7->text(), "10 KB/s");
  Send(r, 1152);
  EXPECT_EQ(form().lbl7->text(), "20 KB/s");
}

TEST_F(Progress, TheTickDifferenceWrapsAt2To32) {
  Start(5, std::numeric_limits<std::uint32_t>::max() - 5);  // 2^32 - 6
  Report r;
  r.segmentSpeed = 2048;
  Send(r, 70);
  EXPECT_EQ(form().lbl7->text(), "10 KB/s");
  EXPECT_EQ(form().LastUpdateTick, 70u);
}

TEST_F(Progress, SegmentRowShowsKibPercentAndItsOwnSpeed) {
  struct Case {
    double total, received, speed;
    const char *kib, *percent, *kibPerSecond;
  };
  const Case cases[] = {
      {2097152, 1023, 0, " 0", ".05", ""},
      {2097152, 1024, 512, " 1", ".05", ".5"},
      {2097152, 1048576, 3072, "1 024", "50", "3"},
      {2097152, 2097152, 7424, "2 048", "100", "7.25"},
      {0, 0, 0, " 0", "", ""},  // the segment's size has not arrived yet
  };
  Start(4);
  for (const Case &c : cases) {
    Report r;
    r.segmentTotal = c.total;
    r.segmentReceived = c.received;
    r.segmentSpeed = c.speed;
    r.segmentIndex = 2;
    Send(r, 1010);
    EXPECT_EQ(Cell(2, 1), c.kib) << c.received;
    EXPECT_EQ(Cell(2, 2), c.percent) << c.received;
    EXPECT_EQ(Cell(2, 3), c.kibPerSecond) << c.speed;
  }
  // The other rows still wait for their first report.
  for (int row : {0, 1, 3}) {
    EXPECT_EQ(Cell(row, 0), QString::number(row + 1));
    EXPECT_EQ(Cell(row, 1), "Waiting ...");
    EXPECT_EQ(Cell(row, 2), "");
  }
}

TEST_F(Progress, GaugeBarAndTimeFollowEveryReport) {
  Start(3);
  Report r;
  r.fileSize = 3000;
  r.receivedAll = 1200;
  r.segmentTotal = 1000;
  r.segmentReceived = 400;
  r.segmentTime = 12.5;
  r.segmentIndex = 1;
  Send(r, 1001);

  EXPECT_EQ(form().CP->Gauge(1)->MaxValue(), 1000);
  EXPECT_EQ(form().CP->Gauge(1)->Progress(), 400);
  EXPECT_EQ(form().pb1->maximum(), 3000);
  EXPECT_EQ(form().pb1->value(), 1200);
  EXPECT_EQ(form().lbl9->text(), "13 s");
}

TEST_F(Progress, AnEstimateOfMoreThanADayShowsItsTimeOfDay) {
  Start(1);
  Report r;
  r.segmentSpeed = 1024;
  r.fileSize = 90000.0 * 1024;  // 90,000 s at 1 KiB/s
  Send(r, 2000);
  EXPECT_EQ(form().lbl11->text(), "01:00:00");
  EXPECT_EQ(form().lbl12->text(), "90000");
}

TEST_F(Progress, SpeedZeroKeepsTheEstimate) {
  Start(5);
  Report r;
  r.segmentSpeed = 2048;
  Send(r, 1100);
  ASSERT_EQ(form().lbl11->text(), "00:01:42");

  r.segmentSpeed = 0;
  Send(r, 1200);
  EXPECT_EQ(form().lbl7->text(), " KB/s");
  EXPECT_EQ(form().lbl11->text(), "00:01:42");
  EXPECT_EQ(form().lbl12->text(), "102");
}

TEST_F(Progress, FilesOf2GibAndMoreShowTrueProportions) {
  Start(2);
  Report r;
  r.fileSize = 6.0 * 1024 * 1024 * 1024;
  r.receivedAll = 4.5 * 1024 * 1024 * 1024;
  r.segmentTotal = 3.0 * 1024 * 1024 * 1024;
  r.segmentReceived = 2.25 * 1024 * 1024 * 1024;
  r.segmentIndex = 1;
  Send(r, 1001);

  EXPECT_GT(form().pb1->maximum(), 0);
  EXPECT_NEAR(double(form().pb1->value()) / form().pb1->maximum(), 0.75, 1e-6);
  TGauge *gauge = form().CP->Gauge(1);
  EXPECT_GT(gauge->MaxValue(), 0);
  EXPECT_EQ(gauge->PercentDone(), 75);
  EXPECT_EQ(Cell(1, 1), "2359 296");  // 2.25 GiB in KiB
  EXPECT_EQ(Cell(1, 2), "75");

  r.segmentReceived = r.segmentTotal;
  Send(r, 1002);
  EXPECT_EQ(gauge->PercentDone(), 100);
  EXPECT_EQ(Cell(1, 2), "100");
}

TEST_F(Progress, ValuesThatAreNoCountsShowNothingWrong) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Start(2);
  const Report reports[] = {
      {nan, nan, nan, nan, nan, nan, 0}, {inf, inf, inf, -inf, inf, inf, 1},
      {-5, -5, -5, -5, -5, -5, 0},       {100, 50, 100, 50, 10, 1, -1},  // no such segment
      {100, 50, 100, 50, 10, 1, 2},
  };
  std::uint32_t tick = 1000;
  for (const Report &r : reports) {
    tick += 100;
    EXPECT_NO_THROW(Send(r, tick));
  }
  EXPECT_EQ(form().lv1->topLevelItemCount(), 2);
  for (int row = 0; row < 2; ++row)
    for (int column = 1; column < 4; ++column) {
      const QString text = Cell(row, column);
      EXPECT_FALSE(text.contains("NAN") || text.contains("INF") || text.startsWith('-'))
          << row << "," << column << ": " << text.toStdString();
    }
  EXPECT_GE(form().pb1->value(), 0);
  EXPECT_GT(form().pb1->maximum(), 0) << "a zero maximum turns the bar into a busy indicator";
  EXPECT_FALSE(form().lbl9->text().contains("NAN"));
}

// A report the display cannot show (here a gauge that refuses the segment's total) stays in the
// callback, and the window is still serviced, so a display that keeps failing never freezes it.
TEST_F(Progress, AFailingDisplayStaysInTheCallbackAndTheWindowIsServiced) {
  Start(2);
  form().CP->Gauge(0)->setMinValue(50);
  bool serviced = false;
  QTimer::singleShot(0, &form(), [&] { serviced = true; });
  Report r;
  r.segmentTotal = 10;
  EXPECT_NO_THROW(Send(r, 1010));
  EXPECT_TRUE(serviced);
}

// A fast download's figures are wider than the form's places: they keep their places, end
// before the next caption and are shown in full in their tool tips; the captions stay whole.
TEST_F(Progress, FiguresNeverRunIntoTheNextCaption) {
  Start(30);
  Report r;
  r.fileSize = 4.0e9;
  r.segmentSpeed = 987654321;  // about 964,506 KiB/s per segment, times 30
  r.segmentTime = 123456;
  Send(r, 2000);
  ASSERT_EQ(form().lbl7->text().toStdString(), "28935185.19 KB/s");
  EXPECT_EQ(form().lbl7->toolTip(), form().lbl7->text());
  EXPECT_EQ(form().lbl7->pos(), QPoint(252, 66));
  EXPECT_EQ(form().lbl9->toolTip(), "") << "a figure that fits needs no tool tip";

  QLabel *const row[] = {form().lbl5, form().lbl6, form().lbl7, form().lbl8,
                         form().lbl9, form().lbl10, form().lbl11};
  for (size_t i = 0; i + 1 < std::size(row); ++i)
    EXPECT_LT(row[i]->geometry().right(), row[i + 1]->x())
        << row[i]->objectName().toStdString() << " runs into "
        << row[i + 1]->objectName().toStdString();
  // With the narrow faces the program asks for, every caption fits its place whole.
  for (QLabel *caption : {form().lbl3, form().lbl4, form().lbl5, form().lbl6, form().lbl8,
                          form().lbl10})
    EXPECT_GE(caption->contentsRect().width(),
              caption->fontMetrics().horizontalAdvance(caption->text().trimmed()))
        << caption->text().toStdString() << " in " << caption->font().family().toStdString();
  // Painted cut short, not over its neighbour: the picture differs from the whole text's.
  QLabel whole(form().lbl7->text());
  whole.setFont(form().lbl7->font());
  whole.setPalette(form().lbl7->palette());
  whole.setAlignment(form().lbl7->alignment());
  whole.resize(form().lbl7->size());
  EXPECT_NE(form().lbl7->grab().toImage(), whole.grab().toImage());
}

}  // namespace

namespace {

// Speed and D/Time of a download of the list are its own: its unfinished segments together,
// held to a speed limit when one holds, and the estimate from that same speed. (The reporting
// segment's speed times the count, 600 KiB/s x 5, would say 3000 KB/s and 21 s.)
TEST_F(Progress, SpeedAndEstimateAreTheDownloadsOwnAndHeldToTheLimit) {
  JobFigures figures;
  figures.file_size = 64 << 20;
  for (const double kib : {600, 500, 400, 300, 250})
    figures.segments.push_back({1 << 20, 1 << 19, kib * 1024, 1});
  // A finished segment's last speed is no part of the download's.
  figures.segments.push_back({1 << 20, 1 << 20, 900 * 1024, 1});
  const struct {
    std::int64_t limit;
    const char *speed, *time, *seconds;
  } cases[] = {
      {2000 * 1024, "2000 KB/s", "00:00:32", "32"},  // 4 s + 56 MiB at 2000 KiB/s: 32.7 s
      {0, "2050 KB/s", "00:00:31", "31"},
      {4000 * 1024, "2050 KB/s", "00:00:31", "31"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit);
    Start(6, 1000);
    SetTickCountForTesting(1076);
    // 4 s in, 8 MiB here: the rest at that speed.
    form().ShowProgress(static_cast<double>(figures.file_size), 8 << 20, 1 << 20, 1 << 19,
                        600 * 1024, 10, 0, LimitedSpeed(figures.speed(), c.limit), 4);
    EXPECT_EQ(form().lbl7->text(), c.speed);
    EXPECT_EQ(form().lbl11->text(), c.time);
    EXPECT_EQ(form().lbl12->text(), c.seconds);
  }
}

// Under ten seconds Time and D/Time show tenths, as a whole second is a tenth of such a figure or
// more: Time rounded, D/Time truncated, as their whole figures are.
TEST_F(Progress, ShortTimesShowTenths) {
  const struct {
    double time;
    const char *shown;
    double estimate;
    const char *seconds;
  } cases[] = {
      {0, "0.0 s", 0.04, "0.0"},
      {2.94, "2.9 s", 6.38, "6.3"},
      {9.94, "9.9 s", 9.99, "9.9"},
      {9.96, "10 s", 10.5, "10"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.time);
    Start(1, 1000);
    Report r;
    r.segmentTime = c.time;
    r.segmentSpeed = 1024;
    r.fileSize = c.estimate * 1024;
    Send(r, 2000);
    EXPECT_EQ(form().lbl9->text(), c.shown);
    EXPECT_EQ(form().lbl12->text(), c.seconds);
  }
}

// Once a download is saved, D/Time is the time it took from its start to its name, check
// included, no longer the estimate before it: on the test's clock, also when the clock has not
// moved since the last figures (no 75 ms rule holds the final figure back).
TEST_F(Progress, OnceSavedDTimeIsTheTimeTheDownloadTook) {
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 200000;
  server.serve("/f.bin", random_bytes(100000, 9), slow);
  TempDir dir;
  form().cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
  for (const auto &[end, time, seconds] :
       {std::tuple{1000u, "00:00:00", "0.0"}, std::tuple{13700u, "00:00:12", "12"}}) {
    SCOPED_TRACE(seconds);
    SetTickCountForTesting(1000);
    ASSERT_EQ(form().AddUrls({QString::fromStdString(server.url("/f.bin"))}), 1);
    ASSERT_NE(form().downloads().job(form().ShownDownload()), nullptr) << "started at tick 1000";
    SetTickCountForTesting(end);
    ASSERT_TRUE(WaitForDownloads(form()));
    ASSERT_EQ(form().downloads().item(form().ShownDownload())->state, QueueState::Complete);
    EXPECT_EQ(form().lbl11->text(), time);
    EXPECT_EQ(form().lbl12->text(), seconds);
  }
}

// A row selected in the list shows its own figures from the start: the bar at its progress, and
// none of the Speed, Time and D/Time of the download shown before it.
TEST_F(Progress, ASelectedRowShowsItsOwnBarAndNoFiguresOfTheOneBefore) {
  TestServer server;
  server.serve("/done.bin", random_bytes(20000, 3));
  server.serve("/empty.bin", "");
  TempDir dir;
  form().cbb2->setEditText(QString::fromStdString((dir.path() / "x").string()));
  form().AddUrls({QString::fromStdString(server.url("/done.bin")),
                  QString::fromStdString(server.url("/missing.bin")),
                  QString::fromStdString(server.url("/empty.bin"))});
  ASSERT_TRUE(WaitForDownloads(form()));
  const std::vector<QueueItem> &rows = form().downloads().queue().items();
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[0].state, QueueState::Complete);
  ASSERT_EQ(rows[1].state, QueueState::Failed);

  // The first one added is shown; each of the others, then it again.
  for (const std::size_t k : {1, 2, 0}) {
    const QueueItem &row = rows[k];
    SCOPED_TRACE(row.destination);
    // Figures of another download on display.
    Start(5, 1000);
    Report r;
    r.segmentSpeed = 2048;
    r.segmentTime = 14;
    Send(r, 1100);
    ASSERT_NE(form().lbl7->text(), "");
    form().ShowDownload(row.id);

    for (QLabel *figure : {form().lbl7, form().lbl9, form().lbl11, form().lbl12})
      EXPECT_EQ(figure->text(), "") << figure->objectName().toStdString();
    const bool complete = row.state == QueueState::Complete;
    EXPECT_EQ(form().pb1->value() == form().pb1->maximum(), complete) << form().pb1->value();
  }
}

}  // namespace
