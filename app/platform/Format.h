#pragma once

#include <optional>

#include <QString>

// Number and time formatting by pattern, as the progress display uses it.
//
// FormatFloat patterns: "0" is a digit that is always written, "#" a digit written only when
// significant (no leading zeros in the whole part, no trailing zeros in the fraction). The first
// "." stands for the decimal separator and is written only when a fraction digit follows it.
// Text in single or double quotes is written as it stands, without the quotes; every other
// character is written unchanged in its place, also between digit places. The value is rounded
// (halves away from zero, on its 15 significant decimal digits) to as many decimals as the
// pattern has after "."; when the whole part has more digits than the pattern has places, the
// extra digits are written at the first place. A negative result gets a leading "-". NaN and
// infinities give "NAN", "INF" and "-INF".
QString FormatFloat(const QString &format, double value);

// FormatDateTime patterns, for a time of day: "hh", "nn", "ss" are hours (00 to 23), minutes and
// seconds with two digits, "h", "n", "s" the same without a leading zero, "zzz" and "z"
// milliseconds with and without leading zeros; ":" is the time separator. Letters are matched
// case-insensitively; quoted text and every other character are written as they stand.
// dateTime is in days; its whole days do not show, and its fraction is rounded to the nearest
// millisecond.
QString FormatDateTime(const QString &format, double dateTime);

// The decimal integer in s (surrounding white space allowed, optional sign, 32-bit range).
// Anything else throws EConvertError "'<s>' is not a valid integer value".
int StrToInt(const QString &s);

// The separators FormatFloat and FormatDateTime write. They come from the user's locale
// (QLocale::system()) unless a test fixes them.
struct FormatSettings {
  QString decimalSeparator;
  QString timeSeparator;
};
FormatSettings CurrentFormatSettings();

// A set value holds until changed; std::nullopt returns to the user's locale.
void SetFormatSettingsForTesting(std::optional<FormatSettings> settings);
