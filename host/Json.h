// A small JSON reader and writer for the browser's native messages: strict RFC 8259 text, with
// limits on nesting, so that whatever a page or an extension puts in a message cannot exhaust
// the host. Qt-free, so that the host starts fast and the reader can be fuzzed.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace json {

class Value {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  static Value boolean(bool b);
  static Value number(double d);
  static Value string(std::string s);
  static Value array(std::vector<Value> items);
  static Value object(std::map<std::string, Value> members);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  bool as_bool() const { return bool_; }
  double as_number() const { return number_; }
  const std::string &as_string() const { return string_; }
  const std::vector<Value> &items() const { return items_; }
  const std::map<std::string, Value> &members() const { return members_; }
  // The member of an object, or null when there is none (or this is no object).
  const Value *find(const std::string &name) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Value> items_;
  std::map<std::string, Value> members_;
};

// The deepest nesting of arrays and objects a message may have.
inline constexpr int kMostDepth = 32;

// Reads the whole of text as one JSON value. False, with error saying where and what, for
// anything else: trailing bytes, bad UTF-8 in a string, lone surrogates, duplicate member
// names, nesting deeper than kMostDepth.
bool parse(std::string_view text, Value &out, std::string &error);

// text as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string quoted(std::string_view text);

}  // namespace json
