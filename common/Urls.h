// The URLs tessel-get is given: from the command line or a list, as the user typed them.
#pragma once

#include <istream>
#include <string>
#include <string_view>
#include <vector>

struct ListedUrl {
  std::string text;
  int line = 0;  // in the list, from 1, for messages about it
};

// A URL without the white space around it (spaces, tabs, line breaks): what a line copied from
// a terminal, a page or a file brings along, and never part of the URL.
std::string trimmed_url(std::string_view text);

// The lines of a URL list: white space around a line is dropped, blank lines and lines starting with
// "#" skipped.
std::vector<ListedUrl> read_url_list(std::istream &in);

// true when url starts with a scheme ("http://", "https://", "ftp://", ...).
bool has_scheme(const std::string &url);

// url with any password replaced by "***" ("http://user:***@host/..."), for every text shown.
std::string shown_url(const std::string &url);

// What every front end says of a URL that check_url refused for `why`: "'URL' cannot be
// downloaded: why", the password hidden.
std::string url_refused(const std::string &given, const std::string &why);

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
