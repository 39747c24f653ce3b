#include "Urls.h"

#include <cctype>

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

std::vector<std::string> read_url_lines(std::istream &in) {
  std::vector<std::string> urls;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#')
      continue;
    const auto last = line.find_last_not_of(" \t\r");
    urls.push_back(line.substr(first, last - first + 1));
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
  const auto scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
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
