#include "platform/Format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <QLocale>

#include "platform/Exceptions.h"

namespace {

std::optional<FormatSettings> fixedSettings;

// The text between the hour and the minute field of the locale's short time format, e.g. ":"
// for "HH:mm" or "." for "H.mm"; quotes dropped.
QString LocaleTimeSeparator(const QLocale &locale) {
  const QString format = locale.timeFormat(QLocale::ShortFormat);
  qsizetype i = 0;
  while (i < format.size() && format[i].toLower() != QLatin1Char('h')) {
    ++i;
  }
  while (i < format.size() && format[i].toLower() == QLatin1Char('h')) {
    ++i;
  }
  QString separator;
  for (; i < format.size() && format[i] != QLatin1Char('m'); ++i) {
    if (format[i] != QLatin1Char('\'')) {
      separator += format[i];
    }
  }
  // A worded separator such as French Canada's " h " reads wrongly between minutes and seconds.
  const bool worded =
      std::any_of(separator.begin(), separator.end(), [](QChar c) { return c.isLetter(); });
  return separator.isEmpty() || worded || i == format.size() ? QStringLiteral(":") : separator;
}

// One element of a number pattern.
struct NumberToken {
  enum Kind { Literal, Zero, Hash, Point } kind;
  QString text;  // for Literal
};

std::vector<NumberToken> ParseNumberPattern(const QString &format) {
  std::vector<NumberToken> tokens;
  bool seenPoint = false;
  for (qsizetype i = 0; i < format.size(); ++i) {
    const QChar c = format[i];
    if (c == QLatin1Char('0')) {
      tokens.push_back({NumberToken::Zero, {}});
    } else if (c == QLatin1Char('#')) {
      tokens.push_back({NumberToken::Hash, {}});
    } else if (c == QLatin1Char('.') && !seenPoint) {
      seenPoint = true;
      tokens.push_back({NumberToken::Point, {}});
    } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
      const qsizetype end = format.indexOf(c, i + 1);
      const qsizetype stop = end < 0 ? format.size() : end;
      tokens.push_back({NumberToken::Literal, format.mid(i + 1, stop - i - 1)});
      i = stop;
    } else {
      tokens.push_back({NumberToken::Literal, QString(c)});
    }
  }
  return tokens;
}

// |value| rounded half away from zero to `decimals` fraction digits, as decimal digit strings:
// the whole part without leading zeros (empty for zero), the fraction with exactly `decimals`
// digits. The value is first taken to 15 significant digits, the precision a double holds, so
// that 1.005 counts as the 1.005 the user sees rather than the 1.00499... the binary holds.
void RoundToDecimals(double value, int decimals, std::string &whole, std::string &fraction) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific, 14);
  const std::string text(buffer, result.ptr);  // d.dddddddddddddde[+-]XX
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  const int exponent = std::stoi(text.substr(e + 1));
  if (digits.find_first_not_of('0') == std::string::npos) {
    whole.clear();
    fraction.assign(decimals, '0');
    return;
  }
  // digits = 0.d1d2... x 10^(exponent + 1)
  const int wholeCount = exponent + 1;
  std::string all;  // whole digits followed by fraction digits
  int wholeDigits;
  if (wholeCount > 0) {
    if (static_cast<int>(digits.size()) < wholeCount) {
      digits.append(wholeCount - digits.size(), '0');
    }
    all = digits;
    wholeDigits = wholeCount;
  } else {
    all = std::string(-wholeCount, '0') + digits;
    wholeDigits = 0;
  }
  const std::size_t keep = wholeDigits + decimals;
  bool roundUp = all.size() > keep && all[keep] >= '5';
  if (all.size() < keep) {
    all.append(keep - all.size(), '0');
  }
  all.resize(keep);
  if (roundUp) {
    std::size_t i = all.size();
    while (i > 0 && all[i - 1] == '9') {
      all[--i] = '0';
    }
    if (i == 0) {
      all.insert(all.begin(), '1');
      ++wholeDigits;
    } else {
      ++all[i - 1];
    }
  }
  whole = all.substr(0, wholeDigits);
  fraction = all.substr(wholeDigits);
}

}  // namespace

FormatSettings CurrentFormatSettings() {
  if (fixedSettings) {
    return *fixedSettings;
  }
  // Read once: the progress display formats several texts on every report, and the user's
  // locale does not change while the program runs.
  static const FormatSettings system = [] {
    const QLocale locale = QLocale::system();
    return FormatSettings{locale.decimalPoint(), LocaleTimeSeparator(locale)};
  }();
  return system;
}

void SetFormatSettingsForTesting(std::optional<FormatSettings> settings) {
  fixedSettings = std::move(settings);
}

QString FormatFloat(const QString &format, double value) {
  if (std::isnan(value)) {
    return QStringLiteral("NAN");
  }
  if (std::isinf(value)) {
    return value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
  }
  const std::vector<NumberToken> tokens = ParseNumberPattern(format);

  int wholePlaces = 0;
  int fractionPlaces = 0;
  int firstForcedWhole = -1;    // leftmost "0" before the point, as a whole-place index
  int lastForcedFraction = -1;  // rightmost "0" after the point, as a fraction-place index
  bool afterPoint = false;
  for (const NumberToken &token : tokens) {
    if (token.kind == NumberToken::Point) {
      afterPoint = true;
    } else if (token.kind == NumberToken::Zero || token.kind == NumberToken::Hash) {
      if (afterPoint) {
        if (token.kind == NumberToken::Zero) {
          lastForcedFraction = fractionPlaces;
        }
        ++fractionPlaces;
      } else {
        if (token.kind == NumberToken::Zero && firstForcedWhole < 0) {
          firstForcedWhole = wholePlaces;
        }
        ++wholePlaces;
      }
    }
  }

  std::string whole;
  std::string fraction;
  RoundToDecimals(value, fractionPlaces, whole, fraction);
  const int lastSignificant = static_cast<int>(fraction.find_last_not_of('0'));  // -1 if none
  const int lastFractionWritten = std::max(lastSignificant, lastForcedFraction);
  const bool negative = value < 0 && (!whole.empty() || lastSignificant >= 0);

  QString out;
  if (negative) {
    out += QLatin1Char('-');
  }
  const QString decimalSeparator = CurrentFormatSettings().decimalSeparator;
  const int wholeLength = static_cast<int>(whole.size());
  int wholePlace = 0;
  int fractionPlace = 0;
  afterPoint = false;
  for (const NumberToken &token : tokens) {
    switch (token.kind) {
      case NumberToken::Literal:
        out += token.text;
        break;
      case NumberToken::Point:
        afterPoint = true;
        if (lastFractionWritten >= 0) {
          out += decimalSeparator;
        }
        break;
      case NumberToken::Zero:
      case NumberToken::Hash:
        if (afterPoint) {
          if (fractionPlace <= lastFractionWritten) {
            out += QLatin1Char(fraction[fractionPlace]);
          }
          ++fractionPlace;
        } else {
          const int fromRight = wholePlaces - 1 - wholePlace;
          if (wholePlace == 0 && wholeLength > wholePlaces) {
            out += QString::fromLatin1(whole.data(), wholeLength - wholePlaces);
          }
          if (fromRight < wholeLength) {
            out += QLatin1Char(whole[wholeLength - 1 - fromRight]);
          } else if (firstForcedWhole >= 0 && wholePlace >= firstForcedWhole) {
            out += QLatin1Char('0');
          }
          ++wholePlace;
        }
        break;
    }
  }
  return out;
}

QString FormatDateTime(const QString &format, double dateTime) {
  if (!std::isfinite(dateTime)) {
    return {};
  }
  constexpr std::int64_t kMsPerDay = 86'400'000;
  const double dayFraction = std::fabs(dateTime - std::trunc(dateTime));
  std::int64_t ms = std::llround(dayFraction * kMsPerDay);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;  // rounded up into the next day, which does not show
  }
  const int hours = static_cast<int>(ms / 3'600'000);
  const int minutes = static_cast<int>(ms / 60'000 % 60);
  const int seconds = static_cast<int>(ms / 1000 % 60);
  const int millis = static_cast<int>(ms % 1000);

  const QString timeSeparator = CurrentFormatSettings().timeSeparator;
  QString out;
  auto twoOrOne = [&](int field, bool two) {
    out += two ? QStringLiteral("%1").arg(field, 2, 10, QLatin1Char('0')) : QString::number(field);
  };
  for (qsizetype i = 0; i < format.size();) {
    const QChar c = format[i].toLower();
    const bool doubled = i + 1 < format.size() && format[i + 1].toLower() == c;
    if (c == QLatin1Char('h') || c == QLatin1Char('n') || c == QLatin1Char('s')) {
      twoOrOne(c == QLatin1Char('h') ? hours : c == QLatin1Char('n') ? minutes : seconds, doubled);
      i += doubled ? 2 : 1;
    } else if (c == QLatin1Char('z')) {
      const bool three = doubled && i + 2 < format.size() && format[i + 2].toLower() == c;
      out += three ? QStringLiteral("%1").arg(millis, 3, 10, QLatin1Char('0'))
                   : QString::number(millis);
      i += three ? 3 : 1;
    } else if (c == QLatin1Char(':')) {
      out += timeSeparator;
      ++i;
    } else if (c == QLatin1Char('\'') || c == QLatin1Char('"')) {
      const qsizetype end = format.indexOf(format[i], i + 1);
      const qsizetype stop = end < 0 ? format.size() : end;
      out += format.mid(i + 1, stop - i - 1);
      i = stop + 1;
    } else {
      out += format[i];
      ++i;
    }
  }
  return out;
}

int StrToInt(const QString &s) {
  const QString text = s.trimmed();
  qsizetype i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
    negative = text[i] == QLatin1Char('-');
    ++i;
  }
  std::int64_t magnitude = 0;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<int>::min())
                                      : std::numeric_limits<int>::max();
  bool valid = i < text.size();
  for (; valid && i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c < u'0' || c > u'9') {
      valid = false;
      break;
    }
    magnitude = magnitude * 10 + (c - u'0');
    valid = magnitude <= limit;
  }
  if (!valid) {
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(s));
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}
