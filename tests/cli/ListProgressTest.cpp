// The rows of a list on a terminal, as text, and the bytes that redraw them in place.
#include "ListProgress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

int cells(const std::string &s) {
  int n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

TEST(ListProgress, RowsShowNameBarPercentSpeedAndTimeLeft) {
  const struct {
    DownloadRow row;
    int columns;
    bool utf8;
    std::string text;
  } cases[] = {
      {{"report.pdf", 2000, 1000, 1536},
       60,
       false,
       "report.pdf          [#####------]  50%    1.5 KiB/s    0:01"},
      {{"report.pdf", 2000, 1000, 1536},
       60,
       true,
       "report.pdf          [█████      ]  50%    1.5 KiB/s    0:01"},
      // The size not known yet: no share, no estimate.
      {{"stream", 0, 4096, 0},
       60,
       false,
       "stream              [-----------]   --        0 B/s   --:--"},
      // A name too long for its room is cut, with a mark.
      {{"a-rather-long-file-name.tar.gz", 4 << 20, 3 << 20, 1 << 20},
       60,
       false,
       "a-rather-long-file~ [########---]  75%    1.0 MiB/s    0:01"},
      {{"a-rather-long-file-name.tar.gz", 4 << 20, 3 << 20, 1 << 20},
       60,
       true,
       "a-rather-long-file… [████████   ]  75%    1.0 MiB/s    0:01"},
      // Too narrow for a bar: the name's start and the figures.
      {{"report.pdf", 2000, 2000, 0}, 30, false, "re~ 100%        0 B/s   --:--"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.row.name + " in " + std::to_string(c.columns));
    EXPECT_EQ(render_download_row(c.row, c.columns, c.utf8), c.text);
  }
}

TEST(ListProgress, NoLineReachesTheLastColumn) {
  const std::vector<DownloadRow> rows{{"f\xC3\xA9\xC3\xA9.bin", 1e9, 5e8, 3e7},
                                      {std::string(300, 'n'), 0, 1e6, 1e3}};
  ListTotals totals{300, 120, 3, 2, 1.5e9, 3e7};
  for (bool utf8 : {false, true}) {
    for (int columns = 2; columns <= 200; columns += 3) {
      for (const std::string &line : render_list_block(rows, totals, columns, 24, utf8))
        EXPECT_LT(cells(line), columns) << columns << ": " << line;
    }
  }
}

TEST(ListProgress, TheBlockFitsTheTerminalsHeight) {
  std::vector<DownloadRow> rows;
  for (int i = 0; i < 10; ++i)
    rows.push_back({"f" + std::to_string(i) + ".bin", 100, 50, 10});
  const ListTotals totals{40, 25, 1, 10, 3 << 20, 2 << 20};
  const std::string total = "25 of 40 saved, 1 failed, 10 running, 3.0 MiB, 2.0 MiB/s";

  // Room for all: one row each and the totals.
  auto block = render_list_block(rows, totals, 80, 24, false);
  ASSERT_EQ(block.size(), 11u);
  EXPECT_EQ(block[0].substr(0, 6), "f0.bin");
  EXPECT_EQ(block[9].substr(0, 6), "f9.bin");
  EXPECT_EQ(block.back(), total);

  // Six lines: one stays free, the totals take one, and the rows that do not fit are counted.
  block = render_list_block(rows, totals, 80, 6, false);
  ASSERT_EQ(block.size(), 5u);
  EXPECT_EQ(block[2].substr(0, 6), "f2.bin");
  EXPECT_EQ(block[3], "+ 7 more running");
  EXPECT_EQ(block[4], total);

  // A terminal of two lines or fewer keeps the totals alone.
  EXPECT_EQ(render_list_block(rows, totals, 80, 2, false), std::vector<std::string>{total});
  EXPECT_EQ(render_list_block(rows, totals, 80, 1, false), std::vector<std::string>{total});
}

TEST(ListProgress, RedrawMovesUpAndRewritesWithoutClearingTheScreen) {
  const struct {
    int drawn;
    std::vector<std::string> lines;
    std::string bytes;
  } cases[] = {
      {0, {"a", "total"}, "\ra\x1b[K\ntotal\x1b[K"},
      {1, {"a", "total"}, "\ra\x1b[K\ntotal\x1b[K"},
      {2, {"a", "total"}, "\x1b[1A\ra\x1b[K\ntotal\x1b[K"},
      // The block shrank: what is left below it is erased.
      {4, {"a", "total"}, "\x1b[3A\ra\x1b[K\ntotal\x1b[K\x1b[J"},
      {3, {"total"}, "\x1b[2A\rtotal\x1b[K\x1b[J"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.drawn);
    EXPECT_EQ(redraw_block(c.drawn, c.lines), c.bytes);
  }
  EXPECT_EQ(clear_block(0), "");
  EXPECT_EQ(clear_block(1), "\r\x1b[J");
  EXPECT_EQ(clear_block(3), "\x1b[2A\r\x1b[J");
}
