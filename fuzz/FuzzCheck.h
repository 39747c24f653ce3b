// What the fuzz targets share: a check that stops the run with the input's offending value
// (assert would vanish under NDEBUG), and the rules every file name we create must follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char *what, std::string_view value, const char *file,
                              int line) {
  std::fprintf(stderr, "%s:%d: %s, for \"", file, line, what);
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
      std::fputc(c, stderr);
    else
      std::fprintf(stderr, "\\x%02x", c);
  }
  std::fputs("\"\n", stderr);
  std::abort();
}

#define FUZZ_CHECK(condition, value) \
  ((condition) ? void(0) : ::fuzz::fail("failed: " #condition, (value), __FILE__, __LINE__))

inline std::string text(const std::uint8_t *data, std::size_t size) {
  return std::string(reinterpret_cast<const char *>(data), size);
}

// Well-formed UTF-8: no stray continuation byte, no sequence cut short, no overlong form, no
// surrogate, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size())
      return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// A name a file is created under in the user's folder: something, within the limit, a plain
// name (no folder part, never "." or ".."), not hidden, and without control characters.
inline void check_file_name(const std::string &name, std::size_t limit, std::string_view input) {
  FUZZ_CHECK(!name.empty(), input);
  FUZZ_CHECK(name.size() <= limit, input);
  FUZZ_CHECK(name.find('/') == std::string::npos, input);
  FUZZ_CHECK(name.find('\\') == std::string::npos, input);
  FUZZ_CHECK(name != "." && name != "..", input);
  FUZZ_CHECK(name[0] != '.', input);
  for (unsigned char c : name)
    FUZZ_CHECK(c >= 0x20 && c != 0x7F, input);
}

}  // namespace fuzz
