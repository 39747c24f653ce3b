/*
 * Helpers that work on bytes without regard to locale: trimming and lower-casing, hex numbers,
 * path splitting, percent-decoding and UTF-8 repair. They keep no state; hex_value serves the
 * percent decoder, and utf8_length decides for well_formed_utf8 which bytes stay.
 */
#include "Text.h"

#include <charconv>
#include <cstdio>

namespace tessel::text {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos)
    return {};
  // A character other than a blank exists by now, so the second search cannot fail. The result is
  // a view into the caller's text, not a copy.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string hex16(std::uint64_t value) {
  // Sixteen digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool hex16_value(std::string_view text, std::uint64_t &value) {
  const char *end = text.data() + text.size();
  // The number is stored before the length is checked, so value can change even when the result is
  // false: "12" sets it to 0x12.
  const auto [at, error] = std::from_chars(text.data(), end, value, 16);
  return text.size() == 16 && error == std::errc() && at == end;
}

std::string folder_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  // The root keeps its slash: "/a" gives "/", while "/a/b" gives "/a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF), or 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) {
    // Bytes past the end read as 0, which is no continuation byte, so a sequence cut short fails
    // the checks below. The index i itself must be inside text, or that 0 would pass as a one-byte
    // character.
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const unsigned char c = at(0);
  if (c < 0x80)
    return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // The second byte's range shuts out what the lead byte alone cannot: after E0 or F0 a lower
    // one would be overlong, after ED a higher one a surrogate, after F4 a higher one beyond
    // U+10FFFF.
    low = c == 0xE0 ? 0xA0 : 0x80;
    high = c == 0xED ? 0x9F : 0xBF;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    low = c == 0xF0 ? 0x90 : 0x80;
    high = c == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (at(1) < low || at(1) > high)
    return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((at(k) & 0xC0) != 0x80)
      return 0;
  return length;
}

std::string well_formed_utf8(std::string text) {
  std::size_t i = 0;
  for (std::size_t n; i < text.size() && (n = utf8_length(text, i)) != 0;)
    i += n;
  if (i == text.size())
    return text;
  std::string out = text.substr(0, i);
  while (i < text.size()) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by a single byte lets a valid character right after a broken one survive. The
      // cut-off pair E2 82 becomes two replacement characters.
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace tessel::text
