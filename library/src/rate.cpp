#include "rate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "qnengine.h"

namespace qn {

namespace {
// A tenth of a second's worth, though never less than a few reads of libcurl's buffer.
constexpr double capacity_seconds = 0.1;
constexpr double least_capacity = 16 * 1024;
}  // namespace

RateBudget::RateBudget(std::int64_t bytes_per_second, Clock_time now)
    : rate_(static_cast<double>(std::max<std::int64_t>(0, bytes_per_second))),
      capacity_(std::max(least_capacity, rate_ * capacity_seconds)),
      filled_(now) {}

void RateBudget::fill(Clock_time now) {
  if (now <= filled_)
    return;
  const double seconds = std::chrono::duration<double>(now - filled_).count();
  level_ = std::min(capacity_, level_ + seconds * rate_);
  filled_ = now;
}

bool RateBudget::allows(Clock_time now) {
  if (!limited())
    return true;
  fill(now);
  return level_ >= 0;
}

std::chrono::milliseconds RateBudget::wait(Clock_time now) {
  if (allows(now))
    return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(-level_ / rate_ * 1000)));
}

namespace {
std::atomic<std::int64_t> shared_limit{0};
std::mutex shared_mutex;
RateBudget &shared_budget() {
  static RateBudget budget(0, Clock_time{});
  return budget;
}
}  // namespace

void set_shared_limit_rate(std::int64_t bytes_per_second) {
  std::lock_guard lock(shared_mutex);
  const std::int64_t limit = std::max<std::int64_t>(0, bytes_per_second);
  shared_budget() = RateBudget(limit, clock().now());
  shared_limit.store(limit);
}

namespace process_rate {

bool limited() {
  return shared_limit.load(std::memory_order_relaxed) > 0;
}

bool allows(Clock_time now) {
  if (!limited())
    return true;
  std::lock_guard lock(shared_mutex);
  return shared_budget().allows(now);
}

void take(std::int64_t bytes) {
  if (!limited())
    return;
  std::lock_guard lock(shared_mutex);
  shared_budget().take(bytes);
}

std::chrono::milliseconds wait(Clock_time now) {
  if (!limited())
    return std::chrono::milliseconds(0);
  std::lock_guard lock(shared_mutex);
  return shared_budget().wait(now);
}

}  // namespace process_rate

}  // namespace qn
