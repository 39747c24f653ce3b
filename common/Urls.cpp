#include "Urls.h"

#include <cctype>
#include <string_view>

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

enum class UrlPart { UserInfo, Path, Query, Fragment };

bool must_encode(unsigned char c, UrlPart part) {
  if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>')
    return true;
  switch (part) {
    case UrlPart::Path:
      return c == '`' || c == '{' || c == '}';
    case UrlPart::Query:
      return c == '\'';
    case UrlPart::UserInfo:
    case UrlPart::Fragment:
      return c == '`';
  }
  return false;
}

void append_encoded(std::string &out, std::string_view text, UrlPart part) {
  static const char digits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, part)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += ch;
    }
  }
}

// The code points no host name holds (as browsers have them); bytes beyond ASCII are an
// international name, which libcurl converts.
bool forbidden_in_host(unsigned char c) {
  return c <= 0x20 || c == 0x7F ||
         std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// Why host[:port] cannot be asked for, or empty.
std::string bad_host_and_port(std::string_view authority) {
  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || close == 1 ||
        host.substr(1, close - 1).find_first_not_of("0123456789abcdefABCDEF:.") !=
            std::string_view::npos)
      return "its host '" + std::string(authority) + "' is not an IPv6 address";
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':')
      return "its host '" + std::string(authority) + "' is not an IPv6 address";
    if (!port.empty())
      port.remove_prefix(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty())
      port = "80";  // "host:" is the default port, as browsers take it
  }
  if (host.empty())
    return "it names no host";
  if (host.front() != '[')
    for (const char c : host)
      if (forbidden_in_host(static_cast<unsigned char>(c)))
        return "its host '" + std::string(host) + "' is not a host name";
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(port)) > 65535)
      return "its port '" + std::string(port) + "' is not a number from 0 to 65535";
  }
  return {};
}

}  // namespace

std::string trimmed_url(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos)
    return {};
  return std::string(text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1));
}

UrlCheck check_url(const std::string &given) {
  UrlCheck result;
  const std::string trimmed = trimmed_url(given);
  const std::string_view url(trimmed);
  if (url.empty())
    return {{}, "it is empty"};
  const auto scheme_end = url.find("://");
  std::string scheme(url.substr(0, scheme_end == std::string_view::npos ? 0 : scheme_end));
  for (char &c : scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return {{}, "it is not an http:// or https:// URL"};

  std::string_view rest = url.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  const auto at = authority.rfind('@');
  const std::string_view user_info =
      at == std::string_view::npos ? std::string_view{} : authority.substr(0, at);
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (std::string why = bad_host_and_port(host_port); !why.empty())
    return {{}, why};

  std::string out(url.substr(0, scheme_end + 3));
  if (at != std::string_view::npos) {
    append_encoded(out, user_info, UrlPart::UserInfo);
    out += '@';
  }
  out += host_port;
  const auto fragment_at = rest.find('#');
  const std::string_view before_fragment = rest.substr(0, fragment_at);
  const auto query_at = before_fragment.find('?');
  append_encoded(out, before_fragment.substr(0, query_at), UrlPart::Path);
  if (query_at != std::string_view::npos) {
    out += '?';
    append_encoded(out, before_fragment.substr(query_at + 1), UrlPart::Query);
  }
  if (fragment_at != std::string_view::npos) {
    out += '#';
    append_encoded(out, rest.substr(fragment_at + 1), UrlPart::Fragment);
  }
  result.url = std::move(out);
  return result;
}

std::string url_refused(const std::string &given, const std::string &why) {
  return "'" + shown_url(given) + "' cannot be downloaded: " + why;
}

std::vector<ListedUrl> read_url_list(std::istream &in) {
  std::vector<ListedUrl> urls;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::string text = trimmed_url(line);
    if (text.empty() || text.front() == '#')
      continue;
    urls.push_back({std::move(text), number});
  }
  return urls;
}

bool has_scheme(const std::string &url) {
  const auto colon = url.find("://");
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i]))
      return false;
  return true;
}

std::string shown_url(const std::string &url) {
  // The authority starts where libcurl starts it: after a scheme of letters, digits and "+-."
  // and the slashes after its ':'; a URL without one is taken as http://, credentials included.
  std::size_t scheme_end = 0;
  while (scheme_end < url.size() && is_scheme_char(url[scheme_end]))
    ++scheme_end;
  std::size_t start = 0;
  if (scheme_end > 0 && url.compare(scheme_end, 2, ":/") == 0) {
    start = url.find_first_not_of('/', scheme_end + 1);
    if (start == std::string::npos)
      return url;
  }
  const auto end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string::npos)
    return url;
  const auto colon = authority.find(':');
  if (colon == std::string::npos || colon > at)
    return url;
  return url.substr(0, start + colon + 1) + "***" + url.substr(start + at);
}
