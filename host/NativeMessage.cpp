#include "NativeMessage.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "Json.h"

namespace {

bool text_member(const json::Value &message, const char *name, bool required, std::string &out,
                 std::string &why) {
  const json::Value *v = message.find(name);
  if (v == nullptr || v->is(json::Value::Kind::Null)) {
    if (required)
      why = std::string("the message has no \"") + name + "\"";
    return !required;
  }
  if (!v->is(json::Value::Kind::String)) {
    why = std::string("\"") + name + "\" is not a string";
    return false;
  }
  out = v->as_string();
  return true;
}

bool read_cookies(const json::Value &message, BrowserDownload &d, std::string &why) {
  const json::Value *cookies = message.find("cookies");
  if (cookies == nullptr || cookies->is(json::Value::Kind::Null))
    return true;
  if (!cookies->is(json::Value::Kind::Array)) {
    why = "\"cookies\" is not a list";
    return false;
  }
  for (const json::Value &cookie : cookies->items()) {
    std::string name, value;
    if (!cookie.is(json::Value::Kind::Object) || !text_member(cookie, "name", true, name, why) ||
        !text_member(cookie, "value", true, value, why)) {
      why = "a cookie is not an object with a \"name\" and a \"value\"";
      return false;
    }
    d.cookies.emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool read_download(const json::Value &message, BrowserDownload &d, std::string &why) {
  if (!text_member(message, "url", true, d.url, why) ||
      !text_member(message, "finalUrl", false, d.final_url, why) ||
      !text_member(message, "referrer", false, d.referrer, why) ||
      !text_member(message, "filename", false, d.name, why) ||
      !text_member(message, "userAgent", false, d.user_agent, why) ||
      !read_cookies(message, d, why))
    return false;
  if (const json::Value *size = message.find("fileSize")) {
    // Browsers say -1 or 0 for a size they do not know.
    if (!size->is(json::Value::Kind::Number) || !std::isfinite(size->as_number())) {
      why = "\"fileSize\" is not a number";
      return false;
    }
    const double bytes = size->as_number();
    d.size = bytes > 0 && bytes < 9.0e18 ? static_cast<std::int64_t>(bytes) : -1;
  }
  if (const json::Value *ask = message.find("ask")) {
    if (!ask->is(json::Value::Kind::Bool)) {
      why = "\"ask\" is not true or false";
      return false;
    }
    d.ask = ask->as_bool();
  }
  // A browser hands the final URL also when nothing redirected.
  if (d.final_url == d.url)
    d.final_url.clear();
  return check_download(d, why);
}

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

bool read_browser_message(std::string_view text, BrowserMessage &out, std::string &why) {
  json::Value message;
  std::string error;
  if (!json::parse(text, message, error)) {
    why = "the message is not JSON (" + error + ")";
    return false;
  }
  if (!message.is(json::Value::Kind::Object)) {
    why = "the message is not a JSON object";
    return false;
  }
  std::string type;
  if (!text_member(message, "type", true, type, why))
    return false;
  BrowserMessage read;
  if (type == "ping") {
    read.kind = BrowserMessage::Kind::Ping;
  } else if (type == "download") {
    read.kind = BrowserMessage::Kind::Download;
    if (!read_download(message, read.download, why))
      return false;
  } else {
    why = "unknown message type " + json::quoted(type);
    return false;
  }
  out = std::move(read);
  return true;
}

std::string ok_answer(std::string_view extra_members) {
  std::string answer = "{\"ok\":true";
  if (!extra_members.empty())
    answer += "," + std::string(extra_members);
  return answer + "}";
}

std::string error_answer(std::string_view why) {
  return "{\"ok\":false,\"error\":" + json::quoted(why) + "}";
}

FrameRead read_frame(int fd, std::string &message) {
  std::uint32_t length = 0;
  std::size_t done = 0;
  if (!read_all(fd, reinterpret_cast<char *>(&length), sizeof length, done))
    return done == 0 ? FrameRead::Ended : FrameRead::Broken;
  if (length > kMostMessageBytes)
    return FrameRead::TooLarge;
  message.assign(length, '\0');
  return read_all(fd, message.data(), length, done) ? FrameRead::Message : FrameRead::Broken;
}

bool write_frame(int fd, std::string_view message) {
  const auto length = static_cast<std::uint32_t>(message.size());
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
