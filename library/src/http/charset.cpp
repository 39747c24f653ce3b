#include "http/charset.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "digest.h"

namespace qn {

namespace {

// A charset name as registries spell them; anything else is not handed to iconv, which would
// read suffixes such as "//TRANSLIT" as instructions.
bool plain_charset_name(const std::string &name) {
  if (name.empty() || name.size() > 40)
    return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == ':'))
      return false;
  return true;
}

// Every byte a whole UTF-8 sequence, none of them an overlong form or a surrogate.
bool valid_utf8(const std::string &text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    if (length == 0 || i + length > text.size())
      return false;
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      code = (code << 6) | (next & 0x3F);
    }
    static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// The bytes of a Q-encoded text: "_" is a space, "=XX" the byte of those hex digits.
bool decode_q(std::string_view text, std::string &bytes) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      bytes += ' ';
    } else if (text[i] != '=') {
      bytes += text[i];
    } else {
      const auto byte = i + 2 < text.size() ? decode_hex(text.substr(i + 1, 2)) : std::nullopt;
      if (!byte)
        return false;
      bytes += static_cast<char>(byte->front());
      i += 2;
    }
  }
  return true;
}

enum class Word { None, Unreadable, Read };

// What starts at text[at] ("=?"): no encoded word (not of the form =?charset?B|Q?text?=), a
// word that cannot be read, or one read into out (UTF-8), which ends before text[end].
Word read_word(const std::string &text, std::size_t at, std::string &out, std::size_t &end) {
  const std::size_t mark = text.find('?', at + 2);
  if (mark == std::string::npos || mark == at + 2 || mark + 3 > text.size() ||
      text[mark + 2] != '?')
    return Word::None;
  const char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(text[mark + 1])));
  if (encoding != 'Q' && encoding != 'B')
    return Word::None;
  const std::size_t close = text.find("?=", mark + 3);
  if (close == std::string::npos)
    return Word::None;
  end = close + 2;
  // A language may follow the charset (RFC 2231: "utf-8*ja").
  std::string charset = text.substr(at + 2, mark - at - 2);
  charset.erase(std::min(charset.find('*'), charset.size()));
  const std::string_view encoded = std::string_view(text).substr(mark + 3, close - mark - 3);
  std::string bytes;
  if (encoding == 'Q') {
    if (!decode_q(encoded, bytes))
      return Word::Unreadable;
  } else {
    const auto decoded = decode_base64(encoded);
    if (!decoded)
      return Word::Unreadable;
    bytes.assign(decoded->begin(), decoded->end());
  }
  return to_utf8(charset, bytes, out) ? Word::Read : Word::Unreadable;
}

}  // namespace

bool decode_encoded_words(const std::string &text, std::string &out) {
  out.clear();
  std::size_t taken = 0;  // text before it is in out
  std::size_t from = 0;   // where the next word is looked for
  bool after_word = false;
  // No word begins after the last "?=": a long name of word-like pieces is read once, not once
  // for each of them.
  const std::size_t last_close = text.rfind("?=");
  for (;;) {
    std::size_t at = text.find("=?", from);
    if (last_close == std::string::npos || at >= last_close)
      at = std::string::npos;
    std::string decoded;
    std::size_t end = 0;
    const Word word = at == std::string::npos ? Word::None : read_word(text, at, decoded, end);
    if (word == Word::Unreadable) {
      out.clear();
      return false;
    }
    if (at != std::string::npos && word == Word::None) {
      from = at + 1;  // a "=?" of the name itself
      continue;
    }
    const std::string between = text.substr(taken, at == std::string::npos ? at : at - taken);
    // Only white space between two words: it is no part of the name.
    if (!(after_word && at != std::string::npos &&
          between.find_first_not_of(" \t") == std::string::npos))
      out += between;
    if (at == std::string::npos)
      return true;
    out += decoded;
    taken = from = end;
    after_word = true;
  }
}

bool to_utf8(const std::string &charset, const std::string &bytes, std::string &out) {
  out.clear();
  if (strcasecmp(charset.c_str(), "UTF-8") == 0) {
    if (!valid_utf8(bytes))
      return false;
    out = bytes;
    return true;
  }
  if (strcasecmp(charset.c_str(), "ISO-8859-1") == 0) {
    // Every byte is a character of its own value: no table needed.
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c < 0x80) {
        out += ch;
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return true;
  }
  if (!plain_charset_name(charset))
    return false;
  const iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  std::string input = bytes;
  char *in = input.data();
  std::size_t in_left = input.size();
  bool ok = true;
  while (in_left > 0 && ok) {
    char buffer[256];
    char *at = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t done = ::iconv(cd, &in, &in_left, &at, &room);
    out.append(buffer, static_cast<std::size_t>(at - buffer));
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG)
      ok = false;
  }
  if (ok) {
    // The shift back to the initial state, for charsets that have shifts.
    char buffer[16];
    char *at = buffer;
    std::size_t room = sizeof buffer;
    ok = ::iconv(cd, nullptr, nullptr, &at, &room) != static_cast<std::size_t>(-1);
    out.append(buffer, static_cast<std::size_t>(at - buffer));
  }
  ::iconv_close(cd);
  if (!ok)
    out.clear();
  return ok;
}

}  // namespace qn
