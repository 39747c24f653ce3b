// The figures of a progress report as the window's int controls take them, without a window.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>

#include "Conversions.h"

using namespace conversions;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t k2To62 = std::int64_t{1} << 62;

TEST(Conversions, ByteCountTakesWhatIsNoCountAsZeroAndCapsAt2To62) {
  struct Case {
    double value;
    std::int64_t count;
  };
  const Case cases[] = {
      {0, 0},         {1023.9, 1023},
      {-5, 0},        {kNan, 0},
      {-kInf, 0},     {kInf, k2To62},
      {1e30, k2To62}, {6442450944.0, 6442450944},  // 6 GiB, beyond 32 bits
  };
  for (const Case &c : cases)
    EXPECT_EQ(ByteCount(c.value), c.count) << c.value;
  EXPECT_EQ(FiniteOrZero(kNan), 0.0);
  EXPECT_EQ(FiniteOrZero(-kInf), 0.0);
  EXPECT_EQ(FiniteOrZero(-2.5), -2.5);
}

TEST(Conversions, ScaleToIntKeepsTheRatioOfAPairBeyondInt) {
  struct Case {
    std::int64_t total, part;
    int maximum, value;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {1000, 400, 1000, 400},
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX},
      {std::int64_t{INT_MAX} + 1, std::int64_t{INT_MAX} + 1, 1 << 30, 1 << 30},
      {6442450944, 4831838208, 1610612736, 1207959552},  // 6 GiB, 4.5 GiB: shifted by 2
      {k2To62, k2To62 / 4, 1 << 30, 1 << 28},
      {100, 500, 100, 500},  // more received than the total stays as it is for the gauge to cap
      {1000, k2To62, 1000, INT_MAX},
  };
  for (const Case &c : cases) {
    const IntScale scaled = ScaleToInt(c.total, c.part);
    EXPECT_EQ(scaled.maximum, c.maximum) << c.total << " " << c.part;
    EXPECT_EQ(scaled.value, c.value) << c.total << " " << c.part;
  }
}

TEST(Conversions, PercentIsZeroUntilTheTotalIsKnown) {
  EXPECT_EQ(Percent(0, 0), 0.0);
  EXPECT_EQ(Percent(10, 0), 0.0);
  EXPECT_EQ(Percent(1, 2), 50.0);
  EXPECT_EQ(Percent(2097152, 2097152), 100.0);
  EXPECT_DOUBLE_EQ(Percent(std::int64_t{3} << 31, std::int64_t{4} << 31), 75.0);
}

TEST(Conversions, EstimatedSecondsOnlyForATimeTheLabelsCanShow) {
  // 1 MiB at 10 KiB/s: 102.4 s.
  ASSERT_TRUE(EstimatedSeconds(1048576, 10240).has_value());
  EXPECT_DOUBLE_EQ(*EstimatedSeconds(1048576, 10240), 102.4);
  EXPECT_DOUBLE_EQ(*EstimatedSeconds(90000.0 * 1024, 1024), 90000.0);
  EXPECT_EQ(EstimatedSeconds(1048576, 0), std::nullopt);
  EXPECT_EQ(EstimatedSeconds(-1, 2048), std::nullopt);  // size unknown
  EXPECT_EQ(EstimatedSeconds(kNan, 2048), std::nullopt);
  EXPECT_EQ(EstimatedSeconds(1e30, 1), std::nullopt);  // past a 64-bit count of seconds
  EXPECT_EQ(EstimatedSeconds(1048576, -2048), std::nullopt);
}

// What arrived over the last second: a first burst (what socket buffers held) is forgotten once
// a second has passed, and a new run that counts from zero starts afresh.
TEST(Conversions, RecentSpeedIsWhatArrivedOverTheLastSecond) {
  RecentSpeed recent;
  EXPECT_EQ(recent.speed(), std::nullopt);
  const std::uint32_t start = 0xFFFFFF00u;  // the tick count wraps meanwhile
  recent.add(start, 0);
  recent.add(start + 100, 4 << 20);  // 4 MiB at once
  EXPECT_EQ(recent.speed(), std::nullopt) << "a tenth of a second tells nothing yet";
  for (std::uint32_t ms = 200; ms <= 3000; ms += 100)
    recent.add(start + ms, (4 << 20) + std::int64_t{ms - 100} * 1024);  // then 1 MiB/s
  ASSERT_TRUE(recent.speed().has_value());
  EXPECT_NEAR(*recent.speed(), 1024 * 1000, 1);
  recent.add(start + 3100, 0);
  recent.add(start + 3700, 300 << 10);
  ASSERT_TRUE(recent.speed().has_value());
  EXPECT_NEAR(*recent.speed(), 512000, 1);  // 300 KiB in 0.6 s
}

}  // namespace
