/*
 * Compares the origin of a URL about to be requested with that of the URL in the options, and so
 * decides whether the user's credentials may go along. credentials_for gives that decision;
 * login_for then picks the user name and password to set, and checks no origin itself, so the
 * decision has to come first. Both read URLs through parse, whose null handle stands for text
 * libcurl cannot read and counts as no origin and no login.
 */
#include "http/credentials.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>

#include "Text.h"
#include "http/netrc.h"
#include "internal.h"

namespace qn {

using tessel::text::lower;

namespace {

UrlHandle parse(const std::string &text) {
  UrlHandle url(curl_url());
  // As libcurl reads a URL given to it: without a scheme, it guesses one.
  if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK)
    url.reset();
  return url;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin &) const = default;
};

// Empty when the text is not a URL libcurl would send a request to.
Origin origin_of(const std::string &text, std::int32_t port_override) {
  const UrlHandle url = parse(text);
  if (!url)
    return {};
  Origin o;
  o.scheme = lower(url_part(url.get(), CURLUPART_SCHEME, 0));
  o.host = lower(url_part(url.get(), CURLUPART_HOST, 0));
  // The port option replaces the port of every request, redirected ones included.
  o.port = port_override != 0 ? decimal(port_override)
                              : url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return o;
}

}  // namespace

Credentials credentials_for(const Options &options, const std::string &url) {
  const Origin own = origin_of(options.url, options.port);
  const Origin target = origin_of(url, options.port);
  // Two unreadable URLs give equal, empty origins; the host check keeps them from counting as Own.
  // Default ports are filled in, so an http URL without a port matches one that writes :80.
  if (!own.host.empty() && own == target)
    return Credentials::Own;
  // What was meant for an encrypted connection never goes over a plain one.
  if (own.scheme == "https" && target.scheme != "https")
    return Credentials::Withheld;
  return options.request.location_trusted && !target.host.empty() ? Credentials::Trusted
                                                                  : Credentials::Withheld;
}

bool login_for(const Options &options, const std::string &url, std::string &user,
               std::string &password) {
  const RequestOptions &r = options.request;
  std::string unused;
  if (!r.user.empty()) {
    user = r.user;
    password = r.password;
    return true;
  }
  // Both strings are overwritten here even when the result is false, so they mean something only
  // after true.
  if (url_credentials(options.url, user, password))
    return !url_credentials(url, unused, unused);
  if (!r.netrc)
    return false;
  const UrlHandle own = parse(options.url);
  return own && netrc_file_entry(url_part(own.get(), CURLUPART_HOST, 0), user, password);
}

bool is_credential_header(const std::string &line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos)
    return false;
  std::string name = lower(line.substr(0, colon));
  // Blanks before the colon are dropped, so "Cookie : a=1" still counts as a cookie line.
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
    name.pop_back();
  return name == "authorization" || name == "cookie";
}

bool url_credentials(const std::string &text, std::string &user, std::string &password) {
  const UrlHandle url = parse(text);
  if (!url)
    return false;
  user = url_part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  password = url_part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  return !user.empty() || !password.empty();
}

std::string url_without_credentials(const std::string &url) {
  std::size_t start = 0, at = 0;
  if (!find_userinfo(url, start, at))
    return url;
  // The character at index at goes too: with start 7 and at 10, indexes 7 to 10 are cut.
  return url.substr(0, start) + url.substr(at + 1);
}

}  // namespace qn
