/*
 * Parses JSON by recursive descent and writes strings back in quoted form. A Reader moves one
 * offset, at_, through the text: the method for each construct starts on its first byte and leaves
 * at_ just past its last. The first failure is recorded and unwinds as false through the callers.
 * Reading and quoting share utf8_length, so both agree on which bytes are valid.
 */
#include "Json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace json {

// Each factory sets kind_ and the one field that goes with it, leaving the rest at their defaults.
// The accessors do not check the kind, so callers test it first.
Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.bool_ = b;
  return v;
}

Value Value::number(double d) {
  Value v;
  v.kind_ = Kind::Number;
  v.number_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::map<std::string, Value> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

// The pointer leads into this Value's own map and is good only while that Value lives unchanged.
const Value *Value::find(const std::string &name) const {
  const auto at = members_.find(name);
  return kind_ == Kind::Object && at != members_.end() ? &at->second : nullptr;
}

namespace {

// c must be a code point up to U+10FFFF and no surrogate, which string() ensures. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string &out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of the UTF-8 sequence at text[at], or 0 when none starts there (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t utf8_length(std::string_view text, std::size_t at) {
  // char may be signed; without the cast, bytes from 0x80 up would compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(at);
  if (b < 0x80)
    return 1;
  // n is the sequence's length, c collects its payload bits, and least is the smallest code point
  // that needs n bytes.
  std::size_t n = 0;
  std::uint32_t c = 0, least = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1F, least = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0F, least = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before the loop could index past it.
  if (at + n > text.size())
    return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80)
      return 0;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  // The bytes C0 AF decode to 0x2F, below the 0x80 that two bytes must reach, so this overlong
  // form is refused.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  return n;
}

// Serves one text only: at_ and error_ are never reset, and the text is viewed, not copied, so it
// must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool document(Value &out) {
    skip_space();
    if (!value(out, 0))
      return false;
    skip_space();
    return at_ == text_.size() || fail("text after the value");
  }
  const std::string &error() const { return error_; }

 private:
  // Keeps the first message, which is the one nearest the cause, and returns false so that callers
  // can return the call itself.
  bool fail(const std::string &what) {
    if (error_.empty())
      error_ = what + " at byte " + std::to_string(at_);
    return false;
  }
  bool more() const { return at_ < text_.size(); }
  // NUL stands for the end, so comparisons with a token simply fail there. string() calls more()
  // as well, to tell the end from a real NUL byte.
  char peek() const { return more() ? text_[at_] : '\0'; }
  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
      ++at_;
  }
  // substr clamps at the end, so "tru" is a plain mismatch. What follows the word is left to the
  // caller: "truex" fails there.
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w)
      return fail("an unknown word");
    at_ += w.size();
    return true;
  }

  // Callers skip space first. When this returns false, out may already be set and must be
  // discarded.
  bool value(Value &out, int depth) {
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s))
          return false;
        out = Value::string(std::move(s));
        return true;
      }
      case 't':
        out = Value::boolean(true);
        return word("true");
      case 'f':
        out = Value::boolean(false);
        return word("false");
      case 'n':
        out = Value();
        return word("null");
      default:
        // Stray characters and the end of the text land here too, and number() refuses them with
        // "a value expected".
        return number(out);
    }
  }

  bool object(Value &out, int depth) {
    // The outermost container has depth 1, so 32 levels pass and the 33rd fails. This bounds the
    // recursion and with it the stack.
    if (depth > kMostDepth)
      return fail("nesting too deep");
    ++at_;
    std::map<std::string, Value> members;
    skip_space();
    // The empty object is handled before the loop, because the loop insists on a name after each
    // comma; that is how {"a":1,} is refused.
    if (peek() == '}') {
      ++at_;
      out = Value::object(std::move(members));
      return true;
    }
    for (;;) {
      skip_space();
      std::string name;
      if (peek() != '"')
        return fail("a member name expected");
      if (!string(name))
        return false;
      skip_space();
      if (peek() != ':')
        return fail("':' expected");
      ++at_;
      skip_space();
      Value member;
      if (!value(member, depth))
        return false;
      if (!members.emplace(std::move(name), std::move(member)).second)
        return fail("a member named twice");
      skip_space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != '}')
        return fail("',' or '}' expected");
      ++at_;
      out = Value::object(std::move(members));
      return true;
    }
  }

  bool array(Value &out, int depth) {
    if (depth > kMostDepth)
      return fail("nesting too deep");
    ++at_;
    std::vector<Value> items;
    skip_space();
    if (peek() == ']') {
      ++at_;
      out = Value::array(std::move(items));
      return true;
    }
    for (;;) {
      // After a comma an item must follow: in [1,] value() meets the bracket and fails.
      skip_space();
      Value item;
      if (!value(item, depth))
        return false;
      items.push_back(std::move(item));
      skip_space();
      if (peek() == ',') {
        ++at_;
        continue;
      }
      if (peek() != ']')
        return fail("',' or ']' expected");
      ++at_;
      out = Value::array(std::move(items));
      return true;
    }
  }

  bool hex4(std::uint32_t &c) {
    // Checking for all four digits here lets the loop index without testing for the end.
    if (at_ + 4 > text_.size())
      return fail("a short \\u escape");
    c = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      c <<= 4;
      if (h >= '0' && h <= '9')
        c |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        c |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        c |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return fail("a bad \\u escape");
    }
    return true;
  }

  bool string(std::string &out) {
    ++at_;  // the opening quote
    for (;;) {
      if (!more())
        return fail("an unterminated string");
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20)
        return fail("a control character in a string");
      if (c != '\\') {
        const std::size_t n = utf8_length(text_, at_);
        if (n == 0)
          return fail("bytes that are not UTF-8");
        out.append(text_.substr(at_, n));
        at_ += n;
        continue;
      }
      ++at_;
      // A backslash at the very end yields NUL here and is refused below as an unknown escape.
      const char e = peek();
      ++at_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t u = 0;
          if (!hex4(u))
            return false;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes, so meeting one here is an error.
          if (u >= 0xDC00 && u <= 0xDFFF)
            return fail("a lone low surrogate");
          if (u >= 0xD800 && u <= 0xDBFF) {
            std::uint32_t low = 0;
            if (text_.substr(at_, 2) != "\\u")
              return fail("a lone high surrogate");
            at_ += 2;
            if (!hex4(low))
              return false;
            if (low < 0xDC00 || low > 0xDFFF)
              return fail("a lone high surrogate");
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, u);
          break;
        }
        default:
          return fail("an unknown escape");
      }
    }
  }

  // The grammar is checked by hand first, since from_chars also takes forms that JSON forbids,
  // such as "inf" or leading zeros.
  bool number(Value &out) {
    const std::size_t from = at_;
    if (peek() == '-')
      ++at_;
    auto digits = [this] {
      const std::size_t start = at_;
      while (more() && peek() >= '0' && peek() <= '9')
        ++at_;
      return at_ - start;
    };
    // Nothing may follow a leading zero but a fraction or exponent: in "01" at_ stops on the 1,
    // and the caller refuses it.
    if (peek() == '0')
      ++at_;
    else if (digits() == 0)
      return fail("a value expected");
    if (peek() == '.') {
      ++at_;
      if (digits() == 0)
        return fail("digits expected after '.'");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-')
        ++at_;
      if (digits() == 0)
        return fail("digits expected in the exponent");
    }
    double d = 0;
    const auto [end, problem] = std::from_chars(text_.data() + from, text_.data() + at_, d);
    // 1e999 fits the grammar but no double, and is refused here.
    if (problem != std::errc() || end != text_.data() + at_ || !std::isfinite(d))
      return fail("a number out of range");
    out = Value::number(d);
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string error_;
};

}  // namespace

bool parse(std::string_view text, Value &out, std::string &error) {
  Reader reader(text);
  // Reading into a local leaves the caller's out untouched on failure.
  Value read;
  if (!reader.document(read)) {
    error = reader.error();
    return false;
  }
  out = std::move(read);
  return true;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const std::size_t n = utf8_length(text, at);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8. Moving on by one byte gives each bad byte its own
      // replacement and picks up again at the next valid sequence.
      out += "\xEF\xBF\xBD";
      ++at;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out.append(text.substr(at, n));
    }
    at += n;
  }
  return out + "\"";
}

}  // namespace json
