// The live display of many downloads at once on a terminal: one row per running download and a
// total row, redrawn in place by moving the cursor up over the rows last drawn.
#pragma once

#include <string>
#include <vector>

struct DownloadRow {
  std::string name;
  double size = 0;  // 0 while unknown
  double received = 0;
  double speed = 0;  // bytes per second, recent
};

struct ListTotals {
  int count = 0;  // downloads in the list
  int saved = 0;
  int failed = 0;
  int running = 0;
  double received = 0;  // by the running and the finished downloads, this run
  double speed = 0;
};

// "name  [bar]  45%  1.2 MiB/s  0:03", at most columns - 1 characters wide (as the terminal
// counts them), the name cut short when it does not fit.
std::string render_download_row(const DownloadRow &row, int columns, bool utf8);
// "3 of 10 saved, 1 failed, 2 running, 12.0 MiB, 3.4 MiB/s", as wide as render_download_row.
std::string render_totals_row(const ListTotals &totals, int columns);

// The rows to draw: one per running download and the totals, fitted into lines (the terminal's
// height less one, so that the block never scrolls itself): rows that do not fit are counted
// in one line ("+ 4 more running").
std::vector<std::string> render_list_block(const std::vector<DownloadRow> &rows,
                                           const ListTotals &totals, int columns, int lines,
                                           bool utf8);

// What a terminal gets to replace a block of `drawn` lines, with the cursor at the end of its
// last line, by `lines`: up to the first line, each line rewritten and cleared to its end, and
// what is left below the new block cleared. The cursor ends at the end of the last new line.
std::string redraw_block(int drawn, const std::vector<std::string> &lines);
// What removes a block of `drawn` lines, leaving the cursor at the start of its first line,
// so that a message can be written in its place.
std::string clear_block(int drawn);
