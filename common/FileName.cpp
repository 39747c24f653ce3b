#include "FileName.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "Text.h"

namespace {

using tessel::text::lower;
using tessel::text::trim;
using tessel::text::utf8_length;

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// An extension worth keeping when a name is cut: at most half the limit, so that the stem keeps
// a part too. A tarball keeps both of its ("a-400-byte-name.tar.gz" keeps ".tar.gz"): ".gz"
// alone would not say how to open it.
std::string::size_type extension_start(const std::string &name, std::size_t limit) {
  std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || (name.size() - dot) * 2 > limit)
    return name.size();
  if (dot > 4 && name[dot - 4] == '.' && (name.size() - dot + 4) * 2 <= limit) {
    std::string inner = name.substr(dot - 3, 3);
    for (char &c : inner)
      c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (inner == "tar")
      dot -= 4;
  }
  return dot;
}

std::string cut_keeping_extension(const std::string &name, std::size_t limit) {
  if (name.size() <= limit)
    return name;
  const std::string::size_type ext = extension_start(name, limit);
  std::size_t keep = limit - (name.size() - ext);
  // Back to the start of the character the cut would split: at most three bytes, to its lead
  // byte. Continuation bytes without one are no character, and going back over a run of them
  // could leave nothing but the extension (a hidden ".txt").
  std::size_t lead = keep;
  while (lead > 0 && keep - lead < 3 && is_continuation(static_cast<unsigned char>(name[lead])))
    --lead;
  if (lead < keep && static_cast<unsigned char>(name[lead]) >= 0xC0)
    keep = lead;
  return name.substr(0, keep) + name.substr(ext);
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The RFC 8187 ext-value of filename*: charset'language'percent-encoded. Empty when the charset
// is one we cannot turn into UTF-8.
std::string decode_ext_value(std::string_view value) {
  const auto quote1 = value.find('\'');
  if (quote1 == std::string_view::npos)
    return {};
  const auto quote2 = value.find('\'', quote1 + 1);
  if (quote2 == std::string_view::npos)
    return {};
  const std::string charset = lower(value.substr(0, quote1));
  const std::string decoded = percent_decode(value.substr(quote2 + 1));
  if (charset == "utf-8")
    return decoded;
  if (charset == "iso-8859-1")
    return latin1_to_utf8(decoded);
  return {};
}

}  // namespace

std::string file_name_from_url(const std::string &url) {
  std::string::size_type slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string plain_file_name(std::string_view raw, std::size_t limit) {
  const auto separator = raw.find_last_of("/\\");
  if (separator != std::string_view::npos)
    raw.remove_prefix(separator + 1);
  std::string name;
  for (std::size_t i = 0; i < raw.size();) {
    const auto u = static_cast<unsigned char>(raw[i]);
    // A byte that is no part of a UTF-8 character (Latin-1, a broken sequence) becomes "_":
    // the name stays readable text that every program can show.
    const std::size_t length = utf8_length(raw, i);
    if (length == 0)
      name += '_';
    else if (length > 1 || (u >= 0x20 && u != 0x7F))
      name.append(raw.substr(i, length));
    i += length == 0 ? 1 : length;
  }
  name.erase(0, name.find_first_not_of('.'));
  return cut_keeping_extension(name, limit);
}

std::string default_file_name(const std::string &url, std::size_t limit) {
  std::string_view rest(url);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  const auto scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    const auto path = rest.find('/', scheme + 3);
    rest = path == std::string_view::npos ? std::string_view{} : rest.substr(path);
  }
  const auto slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (last.empty())
    return "index.html";
  const std::string name = plain_file_name(percent_decode(last), limit);
  return name.empty() ? "download" : name;
}

std::string disposition_file_name(std::string_view value) {
  std::string plain, extended;
  // The disposition type comes first; the parameters follow, each after a ";".
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    const std::size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string name = lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t'))
      ++j;
    std::string text;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size())
          ++j;
        text += value[j];
      }
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      text = trim(value.substr(j, i == std::string_view::npos ? std::string_view::npos : i - j));
    }
    if (name == "filename" && plain.empty())
      plain = text;
    else if (name == "filename*" && extended.empty())
      extended = decode_ext_value(text);
  }
  return extended.empty() ? plain : extended;
}

std::size_t file_name_limit(const std::string &folder) {
  std::filesystem::path p = folder.empty() ? "." : folder;
  for (;;) {
    errno = 0;
    const long limit = ::pathconf(p.c_str(), _PC_NAME_MAX);
    if (limit > 0)
      return static_cast<std::size_t>(limit);
    if (errno != ENOENT || p == "." || p == p.root_path())
      return kDefaultNameLimit;
    p = p.has_parent_path() ? p.parent_path() : ".";
  }
}

std::string numbered_file_name(const std::string &name, int n, std::size_t limit) {
  const std::string suffix = "." + std::to_string(n);
  if (suffix.size() >= limit)
    return suffix.substr(1);
  return cut_keeping_extension(name, limit - suffix.size()) + suffix;
}
