/*
 * Carries length-prefixed JSON messages over file descriptors and turns their text into a checked
 * BrowserMessage. read_frame yields the raw text, read_browser_message parses it through
 * parse_message_json and picks out the members by type, and ok_answer or error_answer build the
 * text that write_frame sends back. StrictHandler sits inside the Boost.JSON parser and adds its
 * own refusals while the value is built. Failures travel as false plus a sentence, and results
 * reach the caller only once everything has passed.
 */
#include "NativeMessage.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_stack.hpp>

#include "Text.h"

namespace bj = boost::json;

namespace {

// Builds the value as Boost.JSON's own parser does, and refuses what it would take but a
// message must not hold: a member name twice (the last would silently win) and numbers that
// overflow to infinity.
class StrictHandler {
 public:
  // The parser requires these four limits; -1 becomes the largest size_t, so they refuse nothing.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  bj::value release() { return values_.release(); }
  const std::string &problem() const { return problem_; }

  bool on_document_begin(bj::error_code &) {
    values_.reset();
    return true;
  }
  bool on_document_end(bj::error_code &) { return true; }
  bool on_array_begin(bj::error_code &) { return true; }
  bool on_array_end(std::size_t n, bj::error_code &) {
    // The n items already lie on top of the stack, and this folds them into one array; that is why
    // on_array_begin has nothing to do.
    values_.push_array(n);
    return true;
  }
  bool on_object_begin(bj::error_code &) {
    // Each open object has its own set of names, so {"a":{"a":1}} passes while {"a":1,"a":2} is
    // refused.
    names_.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code &) {
    names_.pop_back();
    values_.push_object(n);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code &) {
    values_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code &) {
    values_.push_string(s);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code &) {
    values_.push_chars(s);
    // The parser may deliver a key in pieces. values_ joins them for the result, and key_ joins
    // them again for the duplicate check.
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code &ec) {
    key_.append(s.data(), s.size());
    const bool first = names_.back().insert(std::move(key_)).second;
    // A moved-from string has no specified content, so it is cleared before the next key is
    // appended.
    key_.clear();
    if (!first)
      return refuse("a member named twice", ec);
    values_.push_key(s);
    return true;
  }
  // The pieces of a number can be ignored, because the final callback brings the converted value.
  bool on_number_part(bj::string_view, bj::error_code &) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code &) {
    values_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code &) {
    values_.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code &ec) {
    if (!std::isfinite(d))
      return refuse("a number out of range", ec);
    values_.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code &) {
    values_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code &) {
    values_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code &) { return true; }
  bool on_comment(bj::string_view, bj::error_code &) { return true; }

 private:
  // Setting ec and returning false is how a handler stops the parser.
  bool refuse(const char *what, bj::error_code &ec) {
    problem_ = what;
    ec = bj::error::extra_data;  // any error: problem_ says which
    return false;
  }

  bj::value_stack values_;
  std::vector<std::unordered_set<std::string>> names_;
  std::string key_;
  std::string problem_;
};

// A missing member and a value that is no object both give null. The pointer leads into object,
// which must outlive it.
const bj::value *member(const bj::value &object, const char *name) {
  const bj::object *o = object.if_object();
  return o == nullptr ? nullptr : o->if_contains(name);
}

// JSON null counts as absent. An absent optional member returns true and leaves out as it was; an
// absent required one returns false with why set.
bool text_member(const bj::value &message, const char *name, bool required, std::string &out,
                 std::string &why) {
  const bj::value *v = member(message, name);
  if (v == nullptr || v->is_null()) {
    if (required)
      why = std::string("the message has no \"") + name + "\"";
    return !required;
  }
  if (!v->is_string()) {
    why = std::string("\"") + name + "\" is not a string";
    return false;
  }
  out = v->get_string();
  return true;
}

bool read_cookies(const bj::value &message, BrowserDownload &d, std::string &why) {
  const bj::value *cookies = member(message, "cookies");
  if (cookies == nullptr || cookies->is_null())
    return true;
  if (!cookies->is_array()) {
    why = "\"cookies\" is not a list";
    return false;
  }
  for (const bj::value &cookie : cookies->get_array()) {
    std::string name, value;
    if (!cookie.is_object() || !text_member(cookie, "name", true, name, why) ||
        !text_member(cookie, "value", true, value, why)) {
      // This replaces the reason text_member gave, which would name a member without saying that
      // it belongs to a cookie.
      why = "a cookie is not an object with a \"name\" and a \"value\"";
      return false;
    }
    d.cookies.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool read_download(const bj::value &message, BrowserDownload &d, std::string &why) {
  if (!text_member(message, "url", true, d.url, why) ||
      !text_member(message, "finalUrl", false, d.final_url, why) ||
      !text_member(message, "referrer", false, d.referrer, why) ||
      !text_member(message, "filename", false, d.name, why) ||
      !text_member(message, "userAgent", false, d.user_agent, why) ||
      !read_cookies(message, d, why))
    return false;
  if (const bj::value *size = member(message, "fileSize")) {
    // Browsers say -1 or 0 for a size they do not know.
    if (!size->is_number()) {
      why = "\"fileSize\" is not a number";
      return false;
    }
    // The limit lies below 2^63 (about 9.22e18), so the cast cannot overflow. Zero, negative and
    // huge sizes all become -1, unknown.
    const double bytes = size->to_number<double>();
    d.size = bytes > 0 && bytes < 9.0e18 ? static_cast<std::int64_t>(bytes) : -1;
  }
  if (const bj::value *ask = member(message, "ask")) {
    if (!ask->is_bool()) {
      why = "\"ask\" is not true or false";
      return false;
    }
    d.ask = ask->get_bool();
  }
  // A browser hands the final URL also when nothing redirected.
  if (d.final_url == d.url)
    d.final_url.clear();
  // The members have the right types by now; this last step judges their contents.
  return check_download(d, why);
}

// Loops because a pipe may deliver fewer bytes than asked for. done tells the caller how far it
// got when the pipe ends or fails.
bool read_all(int fd, char *into, std::size_t size, std::size_t &done) {
  done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, into + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool parse_message_json(std::string_view text, bj::value &out, std::string &error) {
  bj::parse_options strict;  // Boost.JSON's defaults: no comments, commas or bad UTF-8
  strict.max_depth = kMostMessageDepth;
  bj::basic_parser<StrictHandler> parser(strict);
  bj::error_code ec;
  // false says that no more input will come, so an unfinished value is an error instead of a
  // pause.
  const std::size_t read = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value, so bytes left over are reported as an error here.
  if (!ec && read < text.size())
    ec = bj::error::extra_data;
  if (ec) {
    // A refusal by the handler carries a placeholder code, so its own text takes precedence over
    // the code's message.
    error = (parser.handler().problem().empty() ? ec.message() : parser.handler().problem()) +
            " at byte " + std::to_string(read);
    return false;
  }
  out = parser.handler().release();
  return true;
}

bool read_browser_message(std::string_view text, BrowserMessage &out, std::string &why) {
  bj::value message;
  std::string error;
  if (!parse_message_json(text, message, error)) {
    why = "the message is not JSON (" + error + ")";
    return false;
  }
  if (!message.is_object()) {
    why = "the message is not a JSON object";
    return false;
  }
  std::string type;
  if (!text_member(message, "type", true, type, why))
    return false;
  // Filled apart from out, so a download refused halfway leaves the caller's message unchanged.
  BrowserMessage read;
  if (type == "ping") {
    read.kind = BrowserMessage::Kind::Ping;
  } else if (type == "download") {
    read.kind = BrowserMessage::Kind::Download;
    if (!read_download(message, read.download, why))
      return false;
  } else {
    // Serializing the type quotes and escapes it, as it is arbitrary text from the message.
    why = "unknown message type " + bj::serialize(bj::string_view(type.data(), type.size()));
    return false;
  }
  out = std::move(read);
  return true;
}

std::string ok_answer(bj::object extra_members) {
  bj::object answer{{"ok", true}};
  // An extra member called "ok" would replace the true set above.
  for (auto &m : extra_members)
    answer.insert_or_assign(m.key(), std::move(m.value()));
  return bj::serialize(answer);
}

std::string error_answer(std::string_view why) {
  // JSON text has to be UTF-8, and why may quote bytes from elsewhere.
  return bj::serialize(
      bj::object{{"ok", false}, {"error", tessel::text::well_formed_utf8(std::string(why))}});
}

FrameRead read_frame(int fd, std::string &message) {
  std::uint32_t length = 0;
  std::size_t done = 0;
  if (!read_all(fd, reinterpret_cast<char *>(&length), sizeof length, done))
    return done == 0 ? FrameRead::Ended : FrameRead::Broken;
  // Tested before the buffer is sized, so a false length cannot claim up to 4 GiB of memory.
  if (length > kMostMessageBytes)
    return FrameRead::TooLarge;
  message.assign(length, '\0');
  // A length of 0 is a complete frame with empty text, which the JSON parser then refuses.
  return read_all(fd, message.data(), length, done) ? FrameRead::Message : FrameRead::Broken;
}

bool write_frame(int fd, std::string_view message) {
  const auto length = static_cast<std::uint32_t>(message.size());
  // Length and text share one buffer, so a single loop deals with short writes in either.
  std::string frame(reinterpret_cast<const char *>(&length), sizeof length);
  frame.append(message);
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
