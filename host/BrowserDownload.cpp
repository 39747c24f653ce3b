#include "BrowserDownload.h"

#include <charconv>

namespace {

constexpr std::size_t kMostUrlBytes = 64 * 1024;
constexpr std::size_t kMostTextBytes = 16 * 1024;
constexpr std::size_t kMostCookies = 512;

bool has_control(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return true;
  return false;
}

bool starts_with_lower(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i])
      return false;
  }
  return true;
}

// What a browser keeps as a cookie, which is more than RFC 6265 allows (spaces, commas, quotes),
// but never what would end the Cookie line or start another cookie in it.
bool is_cookie_text(std::string_view text, bool name) {
  if ((name && text.empty()) || text.size() > kMostTextBytes || has_control(text))
    return false;
  return text.find(';') == std::string_view::npos &&
         (!name || text.find('=') == std::string_view::npos);
}

bool check_text(std::string_view text, const char *what, std::string &why) {
  if (text.size() > kMostTextBytes || has_control(text)) {
    why = std::string("the ") + what + " is not a plain line of text";
    return false;
  }
  return true;
}

}  // namespace

bool is_fetchable_url(std::string_view url) {
  if (url.size() > kMostUrlBytes || has_control(url) || url.find(' ') != std::string_view::npos)
    return false;
  for (std::string_view scheme : {"http://", "https://"})
    if (starts_with_lower(url, scheme) && url.size() > scheme.size())
      return true;
  return false;
}

bool check_download(const BrowserDownload &d, std::string &why) {
  if (!is_fetchable_url(d.url)) {
    why = "the download's URL is not an http or https URL";
    return false;
  }
  if (!d.final_url.empty() && !is_fetchable_url(d.final_url)) {
    why = "the download's final URL is not an http or https URL";
    return false;
  }
  if (!d.referrer.empty() && !is_fetchable_url(d.referrer)) {
    why = "the referrer is not an http or https URL";
    return false;
  }
  if (!check_text(d.name, "file name", why) || !check_text(d.user_agent, "User-Agent", why))
    return false;
  if (d.cookies.size() > kMostCookies) {
    why = "too many cookies";
    return false;
  }
  for (const auto &[name, value] : d.cookies) {
    if (!is_cookie_text(name, true) || !is_cookie_text(value, false)) {
      why = "a cookie that no server could have set";
      return false;
    }
  }
  if (d.size < -1) {
    why = "a negative size";
    return false;
  }
  return true;
}

std::vector<std::string> BrowserDownload::header_lines() const {
  std::vector<std::string> lines;
  if (!cookies.empty()) {
    std::string cookie = "Cookie: ";
    for (std::size_t i = 0; i < cookies.size(); ++i)
      cookie += (i == 0 ? "" : "; ") + cookies[i].first + "=" + cookies[i].second;
    lines.push_back(std::move(cookie));
  }
  if (!referrer.empty())
    lines.push_back("Referer: " + referrer);
  if (!user_agent.empty())
    lines.push_back("User-Agent: " + user_agent);
  return lines;
}

std::string hand_over_request(const BrowserDownload &d) {
  std::string text = std::string(kHandOverHead) + "\n";
  auto field = [&text](const char *name, const std::string &value) {
    if (!value.empty())
      text += std::string(name) + "\t" + value + "\n";
  };
  field("url", d.url);
  field("final-url", d.final_url);
  field("referrer", d.referrer);
  field("name", d.name);
  field("user-agent", d.user_agent);
  for (const auto &[name, value] : d.cookies)
    text += "cookie\t" + name + "=" + value + "\n";
  if (d.size >= 0)
    text += "size\t" + std::to_string(d.size) + "\n";
  if (d.ask)
    text += "ask\t1\n";
  return text + "\n";
}

bool read_hand_over(std::string_view fields, BrowserDownload &out, std::string &why) {
  BrowserDownload d;
  why = "the hand-over is damaged";
  while (!fields.empty()) {
    const std::size_t end = fields.find('\n');
    const std::string_view line = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 1);
    if (line.empty())
      break;
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos)
      return false;
    const std::string_view name = line.substr(0, tab);
    const std::string value(line.substr(tab + 1));
    if (name == "cookie") {
      const std::size_t equals = value.find('=');
      if (equals == std::string::npos)
        return false;
      d.cookies.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (name == "size") {
      const auto [at, problem] = std::from_chars(value.data(), value.data() + value.size(), d.size);
      if (problem != std::errc() || at != value.data() + value.size())
        return false;
    } else if (name == "ask") {
      d.ask = value == "1";
    } else {
      std::string *text = name == "url"          ? &d.url
                          : name == "final-url"  ? &d.final_url
                          : name == "referrer"   ? &d.referrer
                          : name == "name"       ? &d.name
                          : name == "user-agent" ? &d.user_agent
                                                 : nullptr;
      if (text == nullptr || !text->empty())
        return false;
      *text = value;
    }
  }
  if (!check_download(d, why))
    return false;
  out = std::move(d);
  return true;
}
