// The figures of a progress report turned into what the window's controls take. Free of Qt, so
// that the arithmetic is tested without a window.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace conversions {

// A byte count that arrives as a double. Anything that is not a count (NaN, negative) is 0, and
// the top is kept at 2^62 so that sums and products of two counts cannot overflow.
std::int64_t ByteCount(double value);

// value, or 0 when it is NaN or infinite.
double FiniteOrZero(double value);

// Qt's progress bar and the gauges take ints: the right shift that brings total into int's range.
// The same shift applied to a part of total keeps the ratio that the bar shows.
int ShiftToInt(std::int64_t total);

// value >> shift, capped at INT_MAX (a part larger than its total).
int Scaled(std::int64_t value, int shift);

// A pair on one int scale: what a bar's maximum and position are set to.
struct IntScale {
  int maximum = 0;
  int value = 0;
};
IntScale ScaleToInt(std::int64_t total, std::int64_t part);

// received / total * 100, or 0 when the total is not known yet.
double Percent(std::int64_t received, std::int64_t total);

// A download's speed as the window measures it: what arrived over about the last second of
// readings, on the window's millisecond tick count.
class RecentSpeed {
 public:
  void reset() { readings_.clear(); }
  // `received` bytes in all at `tick`.
  void add(std::uint32_t tick, std::int64_t received);
  // Bytes per second over the readings kept, once they span half a second; nothing before.
  std::optional<double> speed() const;

 private:
  std::deque<std::pair<std::uint32_t, std::int64_t>> readings_;
};

// The time the whole file takes at `speed` bytes per second, in seconds; nothing when there is
// no speed or the figure is no time the labels can show.
std::optional<double> EstimatedSeconds(double fileSize, double speed);

}  // namespace conversions
