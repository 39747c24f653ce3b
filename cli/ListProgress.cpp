#include "ListProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ProgressLine.h"

namespace {

// Wide enough to see motion, narrow enough to leave the name room on 80 columns.
constexpr int kBarCells = 20;
constexpr int kMinNameCells = 8;

bool continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cells of UTF-8 text, counting one per character.
int cells(const std::string &text) {
  int n = 0;
  for (const char c : text)
    n += continuation_byte(c) ? 0 : 1;
  return n;
}

// text in exactly width cells: cut with a mark when longer, padded with blanks when shorter.
std::string fit(const std::string &text, int width, bool utf8) {
  if (width <= 0)
    return {};
  if (cells(text) <= width)
    return text + std::string(static_cast<std::size_t>(width - cells(text)), ' ');
  std::string out;
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!continuation_byte(text[i]) && ++n > width - 1)
      break;
    out += text[i];
  }
  return out + (utf8 ? "…" : "~");
}

std::string simple_bar(double fraction, int width, bool utf8) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const int full = static_cast<int>(fraction * width);
  std::string out;
  for (int i = 0; i < width; ++i)
    out += i < full ? (utf8 ? "█" : "#") : (utf8 ? " " : "-");
  return out;
}

std::string cut(const std::string &line, int columns) {
  return cells(line) <= columns ? line : fit(line, columns, false);
}

}  // namespace

std::string render_download_row(const DownloadRow &row, int columns, bool utf8) {
  const int width = columns - 1;
  char tail[64];
  const bool known = row.size > 0;
  const std::string percent = known ? std::to_string(static_cast<int>(std::floor(
                                          std::clamp(row.received / row.size, 0.0, 1.0) * 100))) +
                                          "%"
                                    : "--";
  const std::string eta = known && row.speed > 0
                              ? format_duration(std::max(0.0, row.size - row.received) / row.speed)
                              : "--:--";
  std::snprintf(tail, sizeof tail, " %4s %12s %7s", percent.c_str(),
                (format_bytes(row.speed) + "/s").c_str(), eta.c_str());
  const int tail_cells = cells(tail);
  int bar = std::min(kBarCells, (width - tail_cells - kMinNameCells - 3) / 2);
  if (bar < 5)
    bar = 0;  // too narrow for a useful bar: the name and the figures
  const int name_cells = width - tail_cells - (bar > 0 ? bar + 3 : 0);
  if (name_cells < 1)
    return cut(fit(row.name, width, utf8), width);
  std::string line = fit(row.name, name_cells, utf8);
  if (bar > 0)
    line += " [" + simple_bar(known ? row.received / row.size : 0, bar, utf8) + "]";
  return line + tail;
}

std::string render_totals_row(const ListTotals &t, int columns) {
  std::string line = std::to_string(t.saved) + " of " + std::to_string(t.count) + " saved";
  if (t.failed > 0)
    line += ", " + std::to_string(t.failed) + " failed";
  line += ", " + std::to_string(t.running) + " running, " + format_bytes(t.received) + ", " +
          format_bytes(t.speed) + "/s";
  return cut(line, columns - 1);
}

std::vector<std::string> render_list_block(const std::vector<DownloadRow> &rows,
                                           const ListTotals &totals, int columns, int lines,
                                           bool utf8) {
  std::vector<std::string> out;
  const int room = std::max(1, lines - 1) - 1;  // the totals take one line
  const int count = static_cast<int>(rows.size());
  const int shown = count <= room ? count : std::max(0, room - 1);
  for (int i = 0; i < shown; ++i)
    out.push_back(render_download_row(rows[static_cast<std::size_t>(i)], columns, utf8));
  if (shown < count && room > 0)
    out.push_back(cut("+ " + std::to_string(count - shown) + " more running", columns - 1));
  out.push_back(render_totals_row(totals, columns));
  return out;
}

std::string redraw_block(int drawn, const std::vector<std::string> &lines) {
  std::string out;
  if (drawn > 1)
    out += "\x1b[" + std::to_string(drawn - 1) + "A";
  out += '\r';
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0)
      out += '\n';
    out += lines[i] + "\x1b[K";
  }
  // Erase below: rows of a block that shrank.
  if (static_cast<int>(lines.size()) < drawn)
    out += "\x1b[J";
  return out;
}

std::string clear_block(int drawn) {
  if (drawn <= 0)
    return {};
  std::string out;
  if (drawn > 1)
    out += "\x1b[" + std::to_string(drawn - 1) + "A";
  return out + "\r\x1b[J";
}
