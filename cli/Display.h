// tessel-get's standard error while downloads run: on a terminal the live progress (the one
// download's line with a bar per connection, or a row per running download and a total row),
// otherwise a report line now and then per download; every other line goes above the live part.
// Nothing but errors with -q.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "ListProgress.h"
#include "Options.h"
#include "ProgressLine.h"

class Display {
 public:
  // list: several downloads share the display, and their rows and reports carry their names.
  Display(const Options &options, bool list, int count);
  ~Display();
  Display(const Display &) = delete;
  Display &operator=(const Display &) = delete;

  // A download starts; the returned id names it in the calls below.
  int add(const std::string &name, int connections);
  void progress(int id, std::int64_t fileSize, std::int64_t received, int segment,
                std::int64_t segmentTotal, std::int64_t segmentReceived);
  // The download has ended: its row goes; saved or not, for the total row.
  void finish(int id, bool saved, double bytes);
  // Seconds since the download started.
  double seconds(int id) const;
  // A line ("tessel-get: TEXT") above the live part; printed also with -q when error.
  void line(const std::string &text, bool error = false);
  // Redraws when it is time; downloads call it as their figures change and while they wait.
  void tick();
  // Takes the live part away, for the summary and the end.
  void clear();

 private:
  struct Row {
    std::string name;
    std::chrono::steady_clock::time_point start;
    ProgressSnapshot snapshot;
    SpeedMeter meter;
    double last_sample = -1e9;
    double last_report = 0;
  };
  double now() const;
  void draw();
  void report(Row &row, double at);

  bool quiet_, live_, list_, utf8_ = false;
  int count_;
  int saved_ = 0, failed_ = 0;
  double finished_bytes_ = 0;
  int next_id_ = 0;
  std::map<int, Row> rows_;  // the running downloads, in the order they started
  int drawn_ = 0;            // lines of the live part on the terminal now
  double last_draw_ = -1e9;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
