/*
 * Checks number, time and integer conversion against tables of inputs and expected texts. The
 * pattern tests share a fixture that fixes the separators to "." and ":", so their tables hold
 * under any locale. The integer tests need no fixture.
 */
#include <tuple>

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "platform/Format.h"

namespace {

class FormatTest : public ::testing::Test {
 protected:
  // The settings outlive a single test, so TearDown has to take the override out again;
  // std::nullopt does that.
  void SetUp() override { SetFormatSettingsForTesting(FormatSettings{".", ":"}); }
  void TearDown() override { SetFormatSettingsForTesting(std::nullopt); }
};

// A "#" without a digit prints nothing, but the blank in the pattern is literal text and stays, so
// 5 gives " 5". Digits beyond the pattern go in front of the first placeholder without further
// grouping: 1234567 gives "1234 567", not "1 234 567".
TEST_F(FormatTest, NumberPatternsOfTheProgressDisplay) {
  const std::tuple<const char *, double, const char *> cases[] = {
      {"# ##0", 0, " 0"},
      {"# ##0", 5, " 5"},
      {"# ##0", 999, " 999"},
      {"# ##0", 1024, "1 024"},
      {"# ##0", 123456, "123 456"},
      {"# ##0", 1234567, "1234 567"},
      {"#.##", 0, ""},
      {"#.##", 0.5, ".5"},
      {"#.##", 7.25, "7.25"},
      {"#.##", 100, "100"},
      {"0 s", 0, "0 s"},
      {"0 s", 12.4, "12 s"},
      {"0 s", 12.5, "13 s"},
      {"#.## KB/s", 0, " KB/s"},
      {"#.## KB/s", 0.25, ".25 KB/s"},
      {"#.## KB/s", 150, "150 KB/s"},
  };
  for (const auto &[pattern, value, expected] : cases) {
    EXPECT_EQ(FormatFloat(QString::fromUtf8(pattern), value).toStdString(), expected)
        << pattern << " with " << value;
  }
}

// The double nearest to 1.005 lies slightly below it, so rounding the binary value would give "1"
// instead of "1.01". Rounding may also carry into the whole part: 99.995 becomes 100.00, whose
// fraction "#.##" then drops along with the point.
TEST_F(FormatTest, NumberRoundingAndPlaceholders) {
  const std::tuple<const char *, double, const char *> cases[] = {
      // Halves away from zero, judged on the decimal value the user sees.
      {"0", 2.5, "3"},
      {"0", -2.5, "-3"},
      {"#.##", 1.005, "1.01"},
      {"#.##", 99.995, "100"},
      {"#.##", 0.004, ""},
      {"#.##", 50, "50"},
      // A rounded-away negative shows no sign.
      {"0.0", -0.04, "0.0"},
      // Forced digits: zero-padding from the leftmost "0" on, fraction zeros up to the last "0".
      {"000", 7, "007"},
      {"0.00", 0.5, "0.50"},
      {"#.0#", 3, "3.0"},
      {"'x'0'#'", 4, "x4#"},
      {"#.##", 1e20, "100000000000000000000"},
  };
  for (const auto &[pattern, value, expected] : cases) {
    EXPECT_EQ(FormatFloat(QString::fromUtf8(pattern), value).toStdString(), expected)
        << pattern << " with " << value;
  }
}

TEST_F(FormatTest, TimePatterns) {
  const std::tuple<const char *, double, const char *> cases[] = {
      {"hh:nn:ss", 102.4 / 86400, "00:01:42"},
      {"hh:nn:ss", 90000.0 / 86400, "01:00:00"},  // whole days do not show
      {"hh:nn:ss", 0, "00:00:00"},
      {"hh:nn:ss", 86399.9996 / 86400, "00:00:00"},  // rounds into the next day
      {"h:n:s.zzz", (3600 + 2 * 60 + 3.004) / 86400, "1:2:3.004"},
      {"HH 'hh' NN", 0.5, "12 hh 00"},
  };
  for (const auto &[pattern, days, expected] : cases) {
    EXPECT_EQ(FormatDateTime(QString::fromUtf8(pattern), days).toStdString(), expected)
        << pattern << " with " << days;
  }
}

TEST_F(FormatTest, SeparatorsComeFromTheSettings) {
  // The "." and ":" in a pattern only mark places; the characters printed there come from the
  // settings.
  SetFormatSettingsForTesting(FormatSettings{",", "."});
  EXPECT_EQ(FormatFloat("#.##", 7.25), "7,25");
  EXPECT_EQ(FormatFloat("#.## KB/s", 0.25), ",25 KB/s");
  EXPECT_EQ(FormatDateTime("hh:nn:ss", 102.4 / 86400), "00.01.42");

  SetFormatSettingsForTesting(std::nullopt);
  const FormatSettings locale = CurrentFormatSettings();
  EXPECT_FALSE(locale.decimalSeparator.isEmpty());
  EXPECT_FALSE(locale.timeSeparator.isEmpty());
  // The expected text is built from the separator in force, so the check holds in any locale.
  EXPECT_EQ(FormatFloat("0.0", 1.5), "1" + locale.decimalSeparator + "5");
}

TEST(StrToIntTest, AcceptsDecimalIntegers) {
  // The lowest int is written as a subtraction because 2147483648 does not fit an int, so negating
  // that literal would give a wider type.
  const std::tuple<const char *, int> cases[] = {
      {"5", 5},
      {"0", 0},
      {"-12", -12},
      {"+7", 7},
      {" 30 ", 30},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(StrToInt(QString::fromUtf8(text)), expected) << text;
  }
}

TEST(StrToIntTest, RejectsEverythingElseNamingTheText) {
  const char *cases[] = {"",  "   ",        "abc",         "5a",    "1.5",
                         "-", "2147483648", "-2147483649", "1 000", "0x10"};
  for (const char *text : cases) {
    try {
      StrToInt(QString::fromUtf8(text));
      // Reached only when StrToInt returns; the failure is non-fatal, so the remaining texts are
      // still tried.
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError &e) {
      // The message quotes the text untrimmed: three blanks appear as three blanks between the
      // quotes.
      EXPECT_EQ(e.Message().toStdString(),
                "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
