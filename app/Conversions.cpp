#include "Conversions.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace conversions {

namespace {
constexpr double kLargestByteCount = 4611686018427387904.0;  // 2^62
// Past this many seconds the whole-second figure no longer fits a signed 64-bit integer.
constexpr double kLargestEstimate = 9.0e18;
}  // namespace

std::int64_t ByteCount(double value) {
  if (!(value > 0))
    return 0;
  if (value >= kLargestByteCount)
    return static_cast<std::int64_t>(kLargestByteCount);
  return static_cast<std::int64_t>(value);
}

double FiniteOrZero(double value) {
  return std::isfinite(value) ? value : 0.0;
}

int ShiftToInt(std::int64_t total) {
  int shift = 0;
  while ((total >> shift) > INT_MAX)
    ++shift;
  return shift;
}

int Scaled(std::int64_t value, int shift) {
  return static_cast<int>(std::clamp<std::int64_t>(value >> shift, 0, INT_MAX));
}

IntScale ScaleToInt(std::int64_t total, std::int64_t part) {
  const int shift = ShiftToInt(total);
  return {Scaled(total, shift), Scaled(part, shift)};
}

double Percent(std::int64_t received, std::int64_t total) {
  return total != 0 ? static_cast<double>(received) / static_cast<double>(total) * 100.0 : 0.0;
}

std::optional<double> EstimatedSeconds(double fileSize, double speed) {
  if (speed == 0)
    return std::nullopt;
  const double seconds = fileSize / speed;
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLargestEstimate)
    return std::nullopt;
  return seconds;
}

}  // namespace conversions
