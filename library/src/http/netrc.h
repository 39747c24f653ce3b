// The user's netrc file, read by the engine itself rather than by libcurl: libcurl looks an
// entry up for every host it connects to, redirects included, and so would hand a host the user
// never named its own entry (or the default one). Read here, the entry of the user's host is
// one more pair of credentials that stays with that host.
#pragma once

#include <string>
#include <string_view>

namespace qn {

// The login and password of the first entry of netrc text (`machine NAME` matching host in any
// case, or `default`); false when none matches or the entry has no login. Tokens are separated
// by blanks and line breaks; a token may be "quoted" with \" \\ \n \r \t escapes; lines whose
// first token begins with '#' are comments; a `macdef` is skipped up to the next empty line.
bool netrc_entry(std::string_view text, const std::string &host, std::string &login,
                 std::string &password);

// The same from $HOME/.netrc (the passwd entry's home folder without HOME); false also when it
// cannot be read.
bool netrc_file_entry(const std::string &host, std::string &login, std::string &password);

}  // namespace qn
