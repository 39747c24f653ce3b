// A clock for the engine's waits: real time plus an offset that only the test moves forward,
// so that a back-off or a silence passes without the test sleeping through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal.h"

namespace tessel::test {

class SteppedClock : public qn::Clock {
 public:
  qn::Clock_time now() override { return std::chrono::steady_clock::now() + offset(); }
  void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }

 private:
  std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
  std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace tessel::test
