#include "download/progress.h"

#include <algorithm>

namespace qn {

namespace {
// Speeds are measured over windows of about this length.
constexpr std::chrono::milliseconds speed_window{1000};
}  // namespace

void ProgressReports::reset(const Plan &plan, Clock_time now) {
  views_.assign(static_cast<std::size_t>(plan.segment_count()), View{});
  for (std::size_t i = 0; i < views_.size(); ++i) {
    View &view = views_[i];
    view.mark_time = view.old_time = now;
    view.mark_bytes = view.old_bytes = plan.segment_received(static_cast<std::int32_t>(i));
  }
}

void ProgressReports::add_segments(const Plan &plan, Clock_time now) {
  while (views_.size() < static_cast<std::size_t>(plan.segment_count())) {
    View view;
    view.mark_time = view.old_time = now;
    views_.push_back(view);
  }
}

double ProgressReports::speed(std::int32_t segment) const {
  const auto i = static_cast<std::size_t>(segment);
  return i < views_.size() ? views_[i].speed : 0;
}

void ProgressReports::report(const Plan &plan, Clock_time started, Clock_time now, Events &events,
                             bool force) {
  const double seconds = std::chrono::duration<double>(now - started).count();
  const std::int64_t size = plan.size();
  // The all-segments figure of a report is the sum of every segment's latest reported figure,
  // so that a caller adding up the reports sees the same number.
  std::int64_t all = 0;
  for (const auto &view : views_)
    all += std::max<std::int64_t>(view.reported, 0);
  for (std::int32_t i = 0; i < plan.segment_count() && i < static_cast<std::int32_t>(views_.size());
       ++i) {
    View &view = views_[static_cast<std::size_t>(i)];
    const std::int64_t received = plan.segment_received(i);
    const bool done = plan.segment_done(i);
    // The speed over the time since the older of two marks, which move on every window: recent,
    // yet never measured over less than one window (or since the start).
    if (now - view.mark_time >= speed_window) {
      view.old_time = view.mark_time;
      view.old_bytes = view.mark_bytes;
      view.mark_time = now;
      view.mark_bytes = received;
    }
    const double span = std::chrono::duration<double>(now - view.old_time).count();
    if (span > 0)
      view.speed = static_cast<double>(received - view.old_bytes) / span;
    if (!force && received == view.reported && done == view.reported_done)
      continue;
    all += received - std::max<std::int64_t>(view.reported, 0);
    view.reported = received;
    view.reported_done = done;
    SegmentProgress p;
    p.index = i;
    p.total = plan.segment_total(i);
    p.received = received;
    p.speed = view.speed;
    p.seconds = seconds;
    p.done = done;
    events.on_progress(size, all, p);
  }
}

}  // namespace qn
