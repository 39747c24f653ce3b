// The default destination name for a URL, as both programs derive it.
#pragma once

#include <string>

// The text after the last "/" of url, or the whole text when it has none. Nothing is decoded
// and a query or fragment stays: "http://h/get.php?id=7" -> "get.php?id=7", "http://h/dir/"
// -> "".
std::string file_name_from_url(const std::string &url);
