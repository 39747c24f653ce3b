// A download a browser hands over, as the browser's native messaging host reads it from the
// extension's message (NativeMessage.h) and passes it on to the window over its local socket.
//
// The hand-over is lines of text, as the socket's plain URL lines are, but headed by its own
// line: "tessel-browser-download 1", then "field<TAB>value" lines (cookie lines repeat, one
// "name=value" each), then an empty line. Every value is checked to hold no control
// character, so none needs escaping. The window answers "ok", or "declined<TAB>why", on a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct BrowserDownload {
  std::string url;        // as the page linked it
  std::string final_url;  // after the browser followed redirects; empty: url
  std::string referrer;   // the page's URL, or empty
  std::string name;       // the file name the browser suggested (from Content-Disposition), raw
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> cookies;  // the browser's, for final_url
  std::int64_t size = -1;  // bytes, as the browser learned them; -1: unknown
  bool ask = false;        // the user wants to see the name and folder before it starts

  // The URL to fetch: the final one, which the cookies were taken for.
  const std::string &fetched_url() const { return final_url.empty() ? url : final_url; }
  // The "Name: value" lines its requests carry: Cookie, Referer, User-Agent.
  std::vector<std::string> header_lines() const;
};

inline constexpr char kHandOverHead[] = "tessel-browser-download 1";
inline constexpr char kHandOverAccepted[] = "ok";
inline constexpr char kHandOverDeclined[] = "declined";

// The checks every text of a hand-over passes: an http(s) URL of at most 64 KiB without spaces
// or control characters; a cookie's name and value without control characters or ';' (and an
// '=' in the name); other texts without control characters. False, with why, otherwise.
bool is_fetchable_url(std::string_view url);
bool check_download(const BrowserDownload &download, std::string &why);

// The request for the window's socket, ending in its empty line.
std::string hand_over_request(const BrowserDownload &download);
// The text of a request after its head line (up to its empty line) read back; false, with why,
// for anything that is not one hand_over_request writes or that check_download refuses.
bool read_hand_over(std::string_view fields, BrowserDownload &download, std::string &why);
