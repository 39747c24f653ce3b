// Text a server declares in a charset of its choosing, as UTF-8 (file names of
// Content-Disposition's filename*, RFC 8187, and the encoded words that servers still send in its
// filename, RFC 2047).
#pragma once

#include <string>

namespace qn {

// bytes, in the charset named (any case: "UTF-8", "ISO-8859-1", "windows-1252", ... as the
// system's iconv knows them), converted to UTF-8. False when the charset is unknown or the
// bytes are not text in it; out is then left empty.
bool to_utf8(const std::string &charset, const std::string &bytes, std::string &out);

// text with each RFC 2047 encoded word in it ("=?utf-8?Q?caf=C3=A9?=", "=?EUC-JP?B?...?=", the
// charset through to_utf8, B or Q in any case) replaced by its text in UTF-8, as browsers read
// a file name: the white space between two words goes, the text around them stays, and so does
// a "=?" that begins no word ("a=?b", "=?utf-8?Q?no-end"). False when a word cannot be read (an
// unknown charset, bytes that are not text in it, a broken encoding); out is then left empty.
bool decode_encoded_words(const std::string &text, std::string &out);

}  // namespace qn
