/*
 * Keeps a signed byte level that elapsed time raises and written bytes lower. Transfers ask
 * allows() first and report through take() afterwards, so the level can drop below zero, and
 * wait() turns that debt into a delay. The process-wide functions at the end forward to one such
 * budget.
 */
#include "session/rate.h"

#include <algorithm>
#include <cmath>

#include "qnengine.h"

namespace qn {

namespace {
// A tenth of a second's worth, though never less than a few reads of libcurl's buffer.
constexpr double capacity_seconds = 0.1;
constexpr double least_capacity = 16 * 1024;
}  // namespace

RateBudget::RateBudget(std::int64_t bytes_per_second, Clock_time now) {
  reset(bytes_per_second, now);
}

void RateBudget::reset(std::int64_t bytes_per_second, Clock_time now) {
  std::lock_guard lock(mutex_);
  const double rate = static_cast<double>(std::max<std::int64_t>(0, bytes_per_second));
  // At 1,000,000 bytes per second this holds 100,000; at 50,000 the tenth is only 5,000, so the
  // floor of 16,384 applies.
  capacity_ = std::max(least_capacity, rate * capacity_seconds);
  level_ = lowest_ = 0;
  taken_ = 0;
  filled_ = now;
  rate_.store(rate);
}

void RateBudget::fill(Clock_time now) {
  // Threads may arrive with a slightly older time; moving filled_ back would credit the same
  // interval twice.
  if (now <= filled_)
    return;
  const double seconds = std::chrono::duration<double>(now - filled_).count();
  level_ = std::min(capacity_, level_ + seconds * rate_.load());
  filled_ = now;
}

bool RateBudget::allows(Clock_time now) {
  if (!limited())
    return true;
  std::lock_guard lock(mutex_);
  fill(now);
  return level_ >= 0;
}

void RateBudget::take(std::int64_t bytes) {
  if (!limited())
    return;
  std::lock_guard lock(mutex_);
  // No refill here: the time since filled_ is credited by the next allows() or wait().
  level_ -= static_cast<double>(bytes);
  lowest_ = std::min(lowest_, level_);
  taken_ += bytes;
}

std::chrono::milliseconds RateBudget::wait(Clock_time now) {
  if (!limited())
    return std::chrono::milliseconds(0);
  std::lock_guard lock(mutex_);
  fill(now);
  if (level_ >= 0)
    return std::chrono::milliseconds(0);
  // Rounded up so the debt is paid when the wait ends: 100 bytes owed at 30,000 per second is 3.3
  // ms, returned as 4.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil(-level_ / rate_.load() * 1000)));
}

std::int64_t RateBudget::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

double RateBudget::lowest_level() const {
  std::lock_guard lock(mutex_);
  return lowest_;
}

namespace {
RateBudget &shared_budget() {
  // Built on first use with rate 0, so nothing is limited until set_shared_limit_rate().
  static RateBudget budget(0, Clock_time{});
  return budget;
}
}  // namespace

void set_shared_limit_rate(std::int64_t bytes_per_second) {
  shared_budget().reset(bytes_per_second, clock().now());
}

namespace process_rate {

bool limited() {
  return shared_budget().limited();
}

bool allows(Clock_time now) {
  return shared_budget().allows(now);
}

void take(std::int64_t bytes) {
  shared_budget().take(bytes);
}

std::chrono::milliseconds wait(Clock_time now) {
  return shared_budget().wait(now);
}

const RateBudget &budget() {
  return shared_budget();
}

}  // namespace process_rate

}  // namespace qn
