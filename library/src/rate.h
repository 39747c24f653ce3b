// The rate limit of a whole download, shared by its connections: a bucket that fills at the
// limit and holds at most a moment's worth, so that a pause (a stall, a retry) buys no burst.
// libcurl's own per-handle limit lets a loopback transfer run far ahead of it.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal.h"

namespace qn {

class RateBudget {
 public:
  // bytes_per_second <= 0: no limit.
  RateBudget(std::int64_t bytes_per_second, Clock_time now);

  bool limited() const { return rate_ > 0; }
  // Whether bytes may be taken now. The bucket may go below zero by what one write takes: the
  // debt is paid before the next.
  bool allows(Clock_time now);
  void take(std::int64_t bytes) { level_ -= static_cast<double>(bytes); }
  // How long until allows() holds again (0 when it does).
  std::chrono::milliseconds wait(Clock_time now);

 private:
  void fill(Clock_time now);

  double rate_;
  double capacity_;
  double level_ = 0;
  Clock_time filled_;
};

// The limit of set_shared_limit_rate, one bucket for every download of the process on every
// thread; each download asks it besides its own. limited() takes no lock.
namespace process_rate {
bool limited();
bool allows(Clock_time now);
void take(std::int64_t bytes);
std::chrono::milliseconds wait(Clock_time now);
}  // namespace process_rate

}  // namespace qn
