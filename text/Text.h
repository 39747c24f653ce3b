// Small text helpers of header values and paths, for the engine and the front ends alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel::text {

// ASCII letters in lower case; other bytes as they are (header tokens are ASCII).
std::string lower(std::string_view text);
// Without the spaces and tabs at either end.
std::string_view trim(std::string_view text);
// The value of one hexadecimal digit, either case; -1 for anything else.
int hex_value(char c);
// A 64-bit number as 16 hexadecimal digits in lower case (a GID, a session's id), and the number
// exactly 16 hexadecimal digits of either case spell; false for any other text.
std::string hex16(std::uint64_t value);
bool hex16_value(std::string_view text, std::uint64_t &value);
// The folder of a path ("." for a bare name, "/" for one at the root), and its last part.
std::string folder_of(const std::string &path);
std::string base_name(const std::string &path);
// Percent-decodes text; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);
// The length of the well-formed UTF-8 sequence at text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing beyond U+10FFFF), or 0 when there is none.
std::size_t utf8_length(std::string_view text, std::size_t i);
// text with each byte of a broken UTF-8 sequence replaced by U+FFFD, as JSON's strings must
// hold it; text itself, unmoved, when it is well-formed already.
std::string well_formed_utf8(std::string text);

}  // namespace tessel::text
