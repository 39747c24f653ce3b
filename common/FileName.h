// File names for downloads: the window's plain name from a URL, and the safe names tessel-get
// takes from a URL or from the server.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Text.h"

// The text after the last "/" of url, or the whole text when it has none. Nothing is decoded
// and a query or fragment stays: "http://h/get.php?id=7" -> "get.php?id=7", "http://h/dir/"
// -> "".
std::string file_name_from_url(const std::string &url);

// The longest file name the file systems we know take, when a folder cannot be asked.
constexpr std::size_t kDefaultNameLimit = 255;

// Any name from outside (a URL, a server's header) reduced to a plain file name: the text after
// its last "/" or "\", without control characters and leading dots, every byte that is not
// part of a well-formed UTF-8 character made "_", cut to limit bytes keeping its extension and
// whole UTF-8 sequences. Empty when nothing is left ("..", "/").
std::string plain_file_name(std::string_view raw, std::size_t limit = kDefaultNameLimit);

// The name a download of url is saved under when nothing else names it: the last part of the
// URL's path without the query and the fragment, percent-decoded, then reduced as above.
// "index.html" when the path names no file ("http://h/", "http://h/dir/"), "download" when the
// reduction leaves nothing.
std::string default_file_name(const std::string &url, std::size_t limit = kDefaultNameLimit);

// The file name that a Content-Disposition value offers, decoded but not yet reduced: the
// RFC 6266 filename* (UTF-8 or ISO-8859-1, percent-encoded) when it can be read, otherwise
// filename (a token or a quoted string). Empty when the value offers none.
std::string disposition_file_name(std::string_view value);

// Percent-decoding (Text.h), which the names above rely on.
using tessel::text::percent_decode;

// The longest file name, in bytes, that folder (or, while it does not exist yet, the nearest
// folder above it) takes; kDefaultNameLimit when the system does not say.
std::size_t file_name_limit(const std::string &folder);

// name followed by "." and n ("file.zip" -> "file.zip.1"), with name cut as plain_file_name
// cuts it when the whole would exceed limit.
std::string numbered_file_name(const std::string &name, int n,
                               std::size_t limit = kDefaultNameLimit);
