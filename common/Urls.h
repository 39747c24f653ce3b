// The URLs tessel-get is given: from the command line or a list, as the user typed them.
#pragma once

#include <istream>
#include <string>
#include <vector>

struct ListedUrl {
  std::string text;
  int line = 0;  // in the list, from 1, for messages about it
};

// The lines of a URL list: blanks around a line are dropped, blank lines and lines starting with
// "#" skipped.
std::vector<ListedUrl> read_url_list(std::istream &in);

// true when url starts with a scheme ("http://", "https://", "ftp://", ...).
bool has_scheme(const std::string &url);

// url with any password replaced by "***" ("http://user:***@host/..."), for every text shown.
std::string shown_url(const std::string &url);

// A URL as a user gives it (typed, or pasted from a page), made ready for a request.
struct UrlCheck {
  std::string url;  // the URL to ask for; empty when refused
  std::string why;  // empty when it can be asked for; otherwise a clause ("it names no host")
};

// Checks a URL that has its scheme: http or https, a host without the characters no host
// name has, a port of digits. Spaces and tabs around it are dropped. What a browser encodes
// before it asks is percent-encoded as it would be: control characters, space, bytes beyond
// ASCII and " < > ` everywhere, { } in the path, ' in the query; the host, the delimiters and
// existing %XX stay as they are, so a URL already encoded is not changed.
UrlCheck check_url(const std::string &url);
