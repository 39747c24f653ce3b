/*
 * Turns the JSON options a client sends into the structs the queue works with, and turns those
 * structs back into JSON. Two readers walk the given object key by key, take each value as text
 * and pass it through small parsers that throw RpcError on a bad value. Of the two writers, one
 * shows options to a client with secrets masked, the other keeps a download's options as text with
 * secrets dropped. That kept text is read back through the reader that serves clients, so each
 * name written there must stay a name the reader knows.
 */
#include "Aria2Options.h"

#include <charconv>

#include "Text.h"

namespace tessel::rpc {

namespace {

// The engine's most connections of one download.
constexpr int kMostConnections = 30;

// "1024", "1K", "2M": a speed or size as aria2 reads one, K and M being 1024 and 1024².
std::int64_t byte_count(const std::string &text, const std::string &name) {
  // A unit of 1 also means that there is no suffix to cut off. "2M" becomes "2" with unit 1048576
  // and gives 2097152.
  std::int64_t unit = 1;
  std::string digits = text;
  if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k'))
    unit = 1024;
  else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm'))
    unit = 1024 * 1024;
  if (unit != 1)
    digits.pop_back();
  std::int64_t value = 0;
  // from_chars skips no spaces and stops at the first character that is not a digit, so the end
  // pointer has to reach the end of the text: "10x" and "1.5M" are refused, and so is a lone "K",
  // which leaves no digits.
  const auto [at, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || at != digits.data() + digits.size() || digits.empty() || value < 0 ||
      value > (std::int64_t{1} << 50))
    throw fault("Bad value for " + name + ": " + text);
  return value * unit;
}

// Both bounds are allowed values. Text that is no number, has something after the number or
// overflows int gets the same message as a number out of range.
int count_in(const std::string &text, const std::string &name, int lowest, int highest) {
  int value = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || at != text.data() + text.size() || value < lowest || value > highest)
    throw fault(name + " must be between " + std::to_string(lowest) + " and " +
                std::to_string(highest) + "; " + text + " was given");
  return value;
}

bool boolean(const std::string &text, const std::string &name) {
  if (text == "true")
    return true;
  if (text == "false")
    return false;
  throw fault(name + " must be either 'true' or 'false'");
}

// An option's value: aria2 sends strings; numbers and booleans are taken as their text too.
std::string option_text(const json::value &v, const std::string &name) {
  if (const json::string *s = v.if_string())
    return std::string(*s);
  if (v.is_int64())
    return std::to_string(v.get_int64());
  if (v.is_uint64())
    return std::to_string(v.get_uint64());
  if (v.is_bool())
    return v.get_bool() ? "true" : "false";
  // Fractions, null, arrays and objects have no text form here.
  throw fault("Bad value for " + name);
}

// Header lines whose values are secrets: shown with the value left out.
bool credential_header(std::string_view line) {
  // The name is compared in lower case because HTTP header names ignore case. Without a colon the
  // whole line is taken as the name.
  const std::string name = text::lower(text::trim(line.substr(0, line.find(':'))));
  return name == "authorization" || name == "proxy-authorization" || name == "cookie";
}

// "sha-256=HEX", as the checksum option is given.
std::string checksum_text(const ExpectedDigest &digest) {
  return digest_name(digest.algorithm) + "=" + to_hex(digest.bytes);
}

}  // namespace

// Fields are set as their keys are met, so a throw can leave o partly changed: a caller must not
// put o to use after one.
void read_download_options(const json::object &given, DownloadOptions &o, bool *paused) {
  for (const auto &[key, value] : given) {
    const std::string name(key);
    // Headers are handled before option_text() runs, because it would refuse an array. The given
    // lines replace the ones o had.
    if (name == "header") {
      // aria2 takes one header as a string, several as an array of strings.
      o.headers.clear();
      if (const json::array *list = value.if_array()) {
        for (const json::value &h : *list)
          o.headers.push_back(option_text(h, name));
      } else {
        o.headers.push_back(option_text(value, name));
      }
      // A line break inside a value would begin another line of the HTTP request.
      for (const std::string &h : o.headers)
        if (h.find(':') == std::string::npos || h.find_first_of("\r\n") != std::string::npos)
          throw fault("Bad value for header: a line 'Name: value' is expected");
      continue;
    }
    const std::string v = option_text(value, name);
    if (name == "dir")
      o.dir = v;
    else if (name == "out") {
      // An empty name passes, and the writers below treat it as not set.
      if (v.find('/') != std::string::npos || v == "." || v == "..")
        throw fault("out names a file in dir, not a path: " + v);
      o.out = v;
    } else if (name == "split")
      o.split = count_in(v, name, 1, kMostConnections);
    else if (name == "max-connection-per-server")
      o.max_connection_per_server = count_in(v, name, 1, kMostConnections);
    else if (name == "user-agent")
      o.user_agent = v;
    else if (name == "referer")
      o.referer = v;
    else if (name == "http-user")
      o.user = v;
    else if (name == "http-passwd")
      o.password = v;
    else if (name == "checksum") {
      std::string error;
      o.checksum = parse_checksum(v, error);
      if (!o.checksum)
        throw fault("Bad value for checksum: " + error);
    } else if (name == "max-download-limit")
      o.max_download_limit = byte_count(v, name);
    else if (name == "pause" && paused != nullptr)
      *paused = boolean(v, name);
    // aria2 has many more options; a client that sends one we do without still gets its
    // download, as the closest peer would give it.
  }
}

// Works like the reader above: g may be half changed after a throw, so it should be a copy that is
// stored once the call has returned.
void read_global_options(const json::object &given, GlobalOptions &g) {
  for (const auto &[key, value] : given) {
    const std::string name(key);
    const std::string v = option_text(value, name);
    if (name == "dir")
      g.dir = v;
    else if (name == "max-concurrent-downloads")
      g.max_concurrent_downloads = count_in(v, name, 1, 1000);
    else if (name == "max-overall-download-limit")
      g.max_overall_download_limit = byte_count(v, name);
    else if (name == "split")
      g.split = count_in(v, name, 1, kMostConnections);
    else if (name == "user-agent")
      g.user_agent = v;
  }
}

json::object shown_options(const GlobalOptions &g, const DownloadOptions *o) {
  json::object out;
  out["dir"] = o != nullptr && !o->dir.empty() ? o->dir : g.dir;
  // A split of 0 means that the download has none of its own: 0 with a global split of 5 shows
  // "5".
  out["split"] = std::to_string(o != nullptr && o->split > 0 ? o->split : g.split);
  // This limit has no global value to fall back on, so without a download it is "0".
  out["max-download-limit"] = std::to_string(o != nullptr ? o->max_download_limit : 0);
  const std::string agent = o != nullptr && !o->user_agent.empty() ? o->user_agent : g.user_agent;
  if (!agent.empty())
    out["user-agent"] = agent;
  if (o == nullptr) {
    out["max-concurrent-downloads"] = std::to_string(g.max_concurrent_downloads);
    out["max-overall-download-limit"] = std::to_string(g.max_overall_download_limit);
    return out;
  }
  if (!o->out.empty())
    out["out"] = o->out;
  if (o->max_connection_per_server > 0)
    out["max-connection-per-server"] = std::to_string(o->max_connection_per_server);
  if (!o->referer.empty())
    out["referer"] = o->referer;
  if (!o->user.empty())
    out["http-user"] = o->user;  // its password never leaves the front end
  if (o->checksum)
    out["checksum"] = checksum_text(*o->checksum);
  if (!o->headers.empty()) {
    json::array headers;
    // Only the value is masked: "Cookie: a=1" is shown as "Cookie: ***".
    for (const std::string &h : o->headers)
      headers.push_back(
          json::string(credential_header(h) ? h.substr(0, h.find(':')) + ": ***" : h));
    out["header"] = std::move(headers);
  }
  return out;
}

std::string kept_download(const DownloadOptions &o, const std::vector<std::string> &uris,
                          bool &secret_left_out) {
  json::object out;
  // Unset values are left out, so reading the text back leaves those fields as they were.
  const auto put = [&](const char *name, const std::string &value) {
    if (!value.empty())
      out[name] = value;
  };
  const auto put_count = [&](const char *name, std::int64_t value) {
    if (value > 0)
      out[name] = std::to_string(value);
  };
  put("dir", o.dir);
  put("out", o.out);
  put_count("split", o.split);
  put_count("max-connection-per-server", o.max_connection_per_server);
  put("user-agent", o.user_agent);
  put("referer", o.referer);
  put("http-user", o.user);
  if (o.checksum)
    out["checksum"] = checksum_text(*o.checksum);
  put_count("max-download-limit", o.max_download_limit);
  // This assignment sets the flag afresh whatever the caller passed in; the steps after it may
  // only raise it.
  secret_left_out = !o.password.empty();
  json::array headers;
  for (const std::string &h : o.headers) {
    if (credential_header(h))
      secret_left_out = true;
    else
      headers.push_back(json::string(h));
  }
  if (!headers.empty())
    out["header"] = std::move(headers);
  json::array listed;
  for (const std::string &u : uris) {
    secret_left_out = secret_left_out || url_has_password(u);
    listed.push_back(json::string(url_without_password(u)));
  }
  // Written even when the list is empty, since the reader refuses a text without it.
  out["uris"] = std::move(listed);
  return json::serialize(out);
}

bool kept_download(std::string_view text, DownloadOptions &o, std::vector<std::string> &uris) {
  boost::system::error_code ec;
  // With an error code given, bad JSON is reported in ec instead of being thrown.
  json::value parsed = json::parse(text, ec);
  json::object *given = ec ? nullptr : parsed.if_object();
  const json::value *listed = given != nullptr ? given->if_contains("uris") : nullptr;
  if (listed == nullptr || !listed->is_array())
    return false;
  // From here on a false return can leave uris and o partly filled.
  uris.clear();
  for (const json::value &u : listed->get_array()) {
    if (!u.is_string())
      return false;
    uris.emplace_back(u.get_string());
  }
  // The list is no option, and as an array it would make option_text() throw. It has been copied
  // by now; listed must not be used after this.
  given->erase("uris");
  try {
    read_download_options(*given, o, nullptr);
  } catch (const RpcError &) {
    return false;
  }
  return true;
}

}  // namespace tessel::rpc
