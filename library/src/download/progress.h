// The progress reports of one download: per segment, what the last report said and a recent
// speed, so that only segments whose figures changed are reported.
#pragma once

#include <cstdint>
#include <vector>

#include "download/plan.h"
#include "internal.h"
#include "qnengine.h"

namespace qn {

class ProgressReports {
 public:
  // One view per segment of the plan. Bytes an earlier run left are no part of this run's speed.
  void reset(const Plan &plan, Clock_time now);
  // The plan has more segments than before: views for the new ones, which start empty.
  void add_segments(const Plan &plan, Clock_time now);
  // Tells events of every segment whose bytes or completion changed (every one when force);
  // started: when the download began, for the seconds of each report.
  void report(const Plan &plan, Clock_time started, Clock_time now, Events &events, bool force);
  double speed(std::int32_t segment) const;

 private:
  struct View {
    std::int64_t reported = -1;
    bool reported_done = false;
    Clock_time mark_time{}, old_time{};
    std::int64_t mark_bytes = 0, old_bytes = 0;
    double speed = 0;
  };
  std::vector<View> views_;
};

}  // namespace qn
