// The rate limit of a whole download, shared by its connections: a bucket that fills at the
// limit and holds at most a moment's worth, so that a pause (a stall, a retry) buys no burst.
// libcurl's own per-handle limit lets a loopback transfer run far ahead of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal.h"

namespace qn {

class RateBudget {
 public:
  // bytes_per_second <= 0: no limit.
  RateBudget(std::int64_t bytes_per_second, Clock_time now);
  RateBudget(const RateBudget &) = delete;
  RateBudget &operator=(const RateBudget &) = delete;

  // Transfers on every worker thread ask and take; limited() takes no lock, the rest one short
  // lock of this budget only when limited.
  bool limited() const { return rate_.load(std::memory_order_relaxed) > 0; }
  // A new limit, starting empty.
  void reset(std::int64_t bytes_per_second, Clock_time now);
  // Whether bytes may be taken now. The bucket may go below zero by what one write of each
  // thread takes: the debt is paid before the next.
  bool allows(Clock_time now);
  void take(std::int64_t bytes);
  // How long until allows() holds again (0 when it does).
  std::chrono::milliseconds wait(Clock_time now);

  // The accounting: every byte taken since the last reset, and the deepest the bucket went.
  std::int64_t taken() const;
  double lowest_level() const;

 private:
  void fill(Clock_time now);

  mutable std::mutex mutex_;
  std::atomic<double> rate_{0};
  double capacity_ = 0;
  double level_ = 0;
  double lowest_ = 0;
  std::int64_t taken_ = 0;
  Clock_time filled_;
};

// The limit of set_shared_limit_rate, one bucket for every download of the process on every
// thread; each download asks it besides its own. limited() takes no lock.
namespace process_rate {
bool limited();
bool allows(Clock_time now);
void take(std::int64_t bytes);
std::chrono::milliseconds wait(Clock_time now);
// Its accounting, for tests.
const RateBudget &budget();
}  // namespace process_rate

// The limits one download's bytes are held to, on whichever thread writes them: its own, the
// shared one of the session it runs in, and the process's.
class DownloadRate {
 public:
  // The session's shared limit, or nullptr.
  void join(RateBudget *shared) { shared_ = shared; }
  // The download's own limit, starting empty.
  void reset(std::int64_t bytes_per_second, Clock_time now) { own_.reset(bytes_per_second, now); }
  bool allows() {
    const bool shared = shared_ && shared_->limited();
    if (!own_.limited() && !shared && !process_rate::limited())
      return true;  // no clock read per write without a limit
    const Clock_time now = clock().now();
    return (!own_.limited() || own_.allows(now)) && (!shared || shared_->allows(now)) &&
           process_rate::allows(now);
  }
  void took(std::int64_t bytes) {
    own_.take(bytes);
    if (shared_)
      shared_->take(bytes);
    process_rate::take(bytes);
  }
  std::chrono::milliseconds wait(Clock_time now) {
    auto wait = std::max(own_.wait(now), process_rate::wait(now));
    if (shared_)
      wait = std::max(wait, shared_->wait(now));
    return wait;
  }

 private:
  RateBudget own_{0, Clock_time{}};
  RateBudget *shared_ = nullptr;
};

}  // namespace qn
