// The browser's native messaging: each message a 4-byte length in the machine's byte order,
// then that many bytes of UTF-8 JSON, on the host's standard input (from the extension) and
// standard output (to it).
//
// From the extension:
//   {"type": "ping"}
//   {"type": "download", "url": "...", "finalUrl": "...", "referrer": "...", "filename": "...",
//    "userAgent": "...", "cookies": [{"name": "...", "value": "..."}, ...], "fileSize": 123,
//    "ask": false}
// To it, one answer per message: {"ok": true, ...} or {"ok": false, "error": "why"}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "BrowserDownload.h"

// The largest message taken from the browser: far above any download's URL and cookies, and
// below anything that would cost the host its memory.
inline constexpr std::uint32_t kMostMessageBytes = 1u << 20;

// The deepest nesting of arrays and objects a message may have.
inline constexpr std::size_t kMostMessageDepth = 32;

// Reads the whole of text as one strict RFC 8259 value, no deeper than kMostMessageDepth: false,
// with error saying what and where, for comments, trailing commas, bytes that are not UTF-8,
// lone surrogates, numbers out of range and member names given twice, which the browser never
// writes and on which two readers could disagree.
bool parse_message_json(std::string_view text, boost::json::value &out, std::string &error);

struct BrowserMessage {
  enum class Kind { Ping, Download };
  Kind kind = Kind::Ping;
  BrowserDownload download;
};

// Reads one message's JSON; false, with why (a sentence for the extension), for anything that
// is not one of the messages above with every field of its kind and type, and its texts such
// as check_download takes. Unknown members are ignored, for later versions of the extension.
bool read_browser_message(std::string_view json, BrowserMessage &message, std::string &why);

// The answers, {"ok": true} with extra_members after it, or {"ok": false, "error": why}.
std::string ok_answer(boost::json::object extra_members = {});
std::string error_answer(std::string_view why);

// One frame from fd into message. Ended: the browser closed the pipe between messages.
// TooLarge: the length is above kMostMessageBytes (its bytes are left unread: the stream
// cannot be trusted any more). Broken: the pipe ended or failed inside a frame.
enum class FrameRead { Message, Ended, TooLarge, Broken };
FrameRead read_frame(int fd, std::string &message);
// Writes one frame; false when the pipe is gone.
bool write_frame(int fd, std::string_view message);
