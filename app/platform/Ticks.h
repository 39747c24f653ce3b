#pragma once

#include <cstdint>
#include <optional>

// Milliseconds since an arbitrary start on a monotonic clock, as 32 bits: the count wraps to 0
// after 2^32 ms (about 49.7 days), so callers compare two readings by their unsigned difference.
std::uint32_t GetTickCount();

// Tests fix the count: once set, GetTickCount() returns exactly that value until it is set
// again; std::nullopt returns to the real clock. Not thread-safe; the program and its tests read
// ticks on the user-interface thread only.
void SetTickCountForTesting(std::optional<std::uint32_t> ticks);
