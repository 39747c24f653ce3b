// Which requests may carry what the user gave to prove who they are: the -u user and password,
// netrc, the user name and password of the URL, and Authorization and Cookie header lines. They
// are meant for the origin (scheme, host, port) the user named; a redirect elsewhere gets them
// only when the user trusts redirects, and never over plain HTTP when they were given for HTTPS.
#pragma once

#include <string>

#include "qnengine.h"

namespace qn {

// What a request to a URL may carry of the user's credentials.
enum class Credentials {
  Own,       // the user's own URL or its origin: everything, as the user gave it
  Trusted,   // another origin, trusted by the user: the same credentials, taken along
  Withheld,  // another origin: none of them
};

Credentials credentials_for(const Options &options, const std::string &url);

// The user name and password to set on a request to url that may carry the user's credentials:
// -u's; else the user's URL's, unless url has its own; else, with netrc, the entry of the user's
// host. False: none to set.
bool login_for(const Options &options, const std::string &url, std::string &user,
               std::string &password);

// "Authorization: ..." and "Cookie: ..." lines, by any spelling of their names.
bool is_credential_header(const std::string &line);

// The user name and password of a URL, percent-decoded; false when it has none.
bool url_credentials(const std::string &url, std::string &user, std::string &password);

// url without any user name or password, for what is kept on disk.
std::string url_without_credentials(const std::string &url);

}  // namespace qn
