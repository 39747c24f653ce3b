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

// A download's speed is what arrived over this many milliseconds.
constexpr std::uint32_t kSpeedSpanMs = 1000;

std::optional<double> EstimatedSeconds(double fileSize, double speed) {
  if (speed == 0)
    return std::nullopt;
  const double seconds = fileSize / speed;
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= kLargestEstimate)
    return std::nullopt;
  return seconds;
}

void RecentSpeed::add(std::uint32_t tick, std::int64_t received) {
  // Fewer bytes than before: another run of the download, counted afresh.
  if (!readings_.empty() && received < readings_.back().second)
    readings_.clear();
  readings_.emplace_back(tick, received);
  // The oldest reading goes once the next one is a second old already.
  while (readings_.size() > 2 &&
         static_cast<std::uint32_t>(tick - readings_[1].first) >= kSpeedSpanMs)
    readings_.pop_front();
}

std::optional<double> RecentSpeed::speed() const {
  if (readings_.size() < 2)
    return std::nullopt;
  const std::uint32_t span = readings_.back().first - readings_.front().first;
  if (span < kSpeedSpanMs / 2)
    return std::nullopt;
  return static_cast<double>(readings_.back().second - readings_.front().second) * 1000 / span;
}

}  // namespace conversions
