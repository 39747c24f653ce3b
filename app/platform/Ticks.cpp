#include "platform/Ticks.h"

#include <chrono>

namespace {
std::optional<std::uint32_t> fixedTicks;
}

std::uint32_t GetTickCount() {
  if (fixedTicks) {
    return *fixedTicks;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  // Keeping the low 32 bits is the wrap at 2^32.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

void SetTickCountForTesting(std::optional<std::uint32_t> ticks) {
  fixedTicks = ticks;
}
