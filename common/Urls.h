// The URLs tessel-get is given: from the command line or a list, as the user typed them.
#pragma once

#include <istream>
#include <string>
#include <vector>

// The lines of a URL list: blanks around a line are dropped, blank lines and lines starting with
// "#" skipped.
std::vector<std::string> read_url_lines(std::istream &in);

// true when url starts with a scheme ("http://", "https://", "ftp://", ...).
bool has_scheme(const std::string &url);

// url with any password replaced by "***" ("http://user:***@host/..."), for every text shown.
std::string shown_url(const std::string &url);
