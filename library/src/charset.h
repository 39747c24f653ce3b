// Text a server declares in a charset of its choosing, as UTF-8 (file names of
// Content-Disposition's filename*, RFC 8187).
#pragma once

#include <string>

namespace qn {

// bytes, in the charset named (any case: "UTF-8", "ISO-8859-1", "windows-1252", ... as the
// system's iconv knows them), converted to UTF-8. False when the charset is unknown or the
// bytes are not text in it; out is then left empty.
bool to_utf8(const std::string &charset, const std::string &bytes, std::string &out);

}  // namespace qn
