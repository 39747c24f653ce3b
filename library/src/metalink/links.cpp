/*
 * Turns the Link, Digest and Repr-Digest header values of one answer into mirrors, Metalink URLs
 * and digests. parse_metalink_http drives the work: each field goes through parse_link_header,
 * whose reader cuts it into targets and parameters, and resolve_url then makes each useful target
 * absolute with libcurl's URL API. Links of other relations, or with a scheme that cannot be
 * fetched, drop out before the lists are filled. Mirrors are sorted once all fields are read, and
 * digests are merged by algorithm.
 */
#include "metalink/links.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "metalink/metalink.h"

namespace qn {

namespace {

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out;
  for (char c : s)
    out += lower_ascii(c);
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t';
}

// Reads one Link field value char by char: a target may hold commas and semicolons, a quoted
// string commas, semicolons and escaped quotes.
class LinkReader {
 public:
  // Holds only a view, so the header text must outlive the reader.
  explicit LinkReader(std::string_view s) : s_(s) {}

  // False at the end of the field or at text that is not a link value.
  bool next(LinkValue &out) {
    while (pos_ < s_.size() && (is_space(s_[pos_]) || s_[pos_] == ','))
      ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '<')
      return false;
    const auto close = s_.find('>', pos_ + 1);
    if (close == std::string_view::npos)
      return false;
    // The caller passes the same object each time, already moved from; the reset keeps the
    // previous link's rels and params out of this one.
    out = LinkValue{};
    out.target = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    bool rel_seen = false;
    for (;;) {
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] == ',')
        return true;
      // Returning false drops the half-read link too, because parse_link_header stores a link only
      // after true.
      if (s_[pos_] != ';')
        return false;
      ++pos_;
      skip_space();
      std::string name, value;
      if (!param(name, value))
        return false;
      if (name.empty())
        continue;  // a stray ";"
      if (name == "rel") {
        // Only the first rel counts (RFC 8288, 3.3).
        if (rel_seen)
          continue;
        rel_seen = true;
        std::size_t start = 0;
        const std::string rels = lowered(value);
        while (start < rels.size()) {
          // For "duplicate x" the first round takes 9 characters and goes on at 10; the second
          // finds no blank and takes the rest. Doubled blanks give empty pieces, which are
          // dropped.
          const auto end = rels.find_first_of(" \t", start);
          const std::string one = rels.substr(start, end - start);
          if (!one.empty())
            out.rels.push_back(one);
          if (end == std::string::npos)
            break;
          start = end + 1;
        }
      } else {
        out.params.emplace_back(std::move(name), std::move(value));
      }
    }
  }

 private:
  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_]))
      ++pos_;
  }

  static bool ends_token(char c) { return c == '=' || c == ';' || c == ',' || is_space(c); }

  // Appends to name and value, so both must come in empty. A parameter without "=" still succeeds
  // with an empty value, as a bare "pref" does; only a quoted string without its closing quote
  // fails.
  bool param(std::string &name, std::string &value) {
    while (pos_ < s_.size() && !ends_token(s_[pos_]))
      name += lower_ascii(s_[pos_++]);
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '=')
      return true;
    ++pos_;
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '"') {
      for (++pos_; pos_ < s_.size(); ++pos_) {
        // The backslash is dropped and the next character taken as it is, so an escaped quote does
        // not end the string.
        if (s_[pos_] == '\\' && pos_ + 1 < s_.size()) {
          value += s_[++pos_];
        } else if (s_[pos_] == '"') {
          ++pos_;
          return true;
        } else {
          value += s_[pos_];
        }
      }
      return false;  // never closed
    }
    while (pos_ < s_.size() && !ends_token(s_[pos_]))
      value += s_[pos_++];
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

bool fetchable(const std::string &url) {
  const std::string scheme = lowered(url.substr(0, url.find(':')));
  return scheme == "http" || scheme == "https" || scheme == "ftp";
}

// At most six digits keep the value within 999999, so it cannot overflow. Null, empty, longer,
// non-digit and zero text all give 999999, which sorts last; "010" gives 10.
std::int32_t priority_of(const std::string *pri) {
  if (!pri || pri->empty() || pri->size() > 6)
    return 999999;
  std::int32_t value = 0;
  for (char c : *pri) {
    if (c < '0' || c > '9')
      return 999999;
    value = value * 10 + (c - '0');
  }
  return value == 0 ? 999999 : value;
}

}  // namespace

// Compares exactly, and rels are stored in lower case, so rel must be given in lower case.
bool LinkValue::has_rel(std::string_view rel) const {
  return std::find(rels.begin(), rels.end(), rel) != rels.end();
}

const std::string *LinkValue::param(std::string_view name) const {
  for (const auto &[n, v] : params)
    if (n == name)
      return &v;
  return nullptr;
}

std::vector<LinkValue> parse_link_header(std::string_view value, std::size_t max_values) {
  std::vector<LinkValue> values;
  LinkReader reader(value);
  LinkValue one;
  while (values.size() < max_values && reader.next(one))
    values.push_back(std::move(one));
  return values;
}

// Setting a relative URL on a handle that already holds one resolves it against that one: base
// path /a/b.iso with target c.iso gives /a/c.iso.
std::string resolve_url(const std::string &base, const std::string &target) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK)
    return {};
  char *text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return {};
  std::string out = text;
  // libcurl allocated the text, so it goes back through curl_free once it is copied.
  curl_free(text);
  return out;
}

MetalinkHttp parse_metalink_http(const std::vector<std::string> &link_fields,
                                 const std::vector<std::string> &digest_fields,
                                 const std::vector<std::string> &repr_digest_fields,
                                 const std::string &base_url) {
  MetalinkHttp out;
  // The base is resolved against itself to get the same normal form as the links it is compared
  // with below.
  const std::string self = resolve_url(base_url, base_url);
  for (const std::string &field : link_fields) {
    for (const LinkValue &link : parse_link_header(field)) {
      const bool duplicate = link.has_rel("duplicate");
      const std::string *type = link.param("type");
      const bool metalink =
          link.has_rel("describedby") && type && lowered(*type) == kMetalinkMediaType;
      if (!duplicate && !metalink)
        continue;
      const std::string url = resolve_url(base_url, link.target);
      if (url.empty() || !fetchable(url) || url == self)
        continue;
      // A link that is both duplicate and describedby counts as a Metalink only, not as a mirror.
      if (metalink) {
        if (std::find(out.metalinks.begin(), out.metalinks.end(), url) == out.metalinks.end())
          out.metalinks.push_back(url);
        continue;
      }
      // The first mention of a URL decides its priority, preference and country; later ones change
      // nothing.
      if (std::any_of(out.mirrors.begin(), out.mirrors.end(),
                      [&](const LinkMirror &m) { return m.url == url; }))
        continue;
      LinkMirror mirror;
      mirror.url = url;
      mirror.priority = priority_of(link.param("pri"));
      mirror.preferred = link.param("pref") != nullptr;
      if (const std::string *geo = link.param("geo");
          geo && geo->size() == 2 && std::all_of(geo->begin(), geo->end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
          }))
        mirror.geo = lowered(*geo);
      out.mirrors.push_back(std::move(mirror));
    }
  }
  std::stable_sort(out.mirrors.begin(), out.mirrors.end(),
                   [](const LinkMirror &a, const LinkMirror &b) {
                     if (a.preferred != b.preferred)
                       return a.preferred;
                     return a.priority < b.priority;
                   });
  // Keeps the first digest of each algorithm, so the order of the two loops below lets Repr-Digest
  // win over Digest.
  const auto add = [&](std::vector<Digest> digests) {
    for (Digest &d : digests)
      if (std::none_of(out.digests.begin(), out.digests.end(),
                       [&](const Digest &e) { return e.algorithm == d.algorithm; }))
        out.digests.push_back(std::move(d));
  };
  for (const std::string &field : repr_digest_fields)
    add(parse_repr_digest_header(field));
  for (const std::string &field : digest_fields)
    add(parse_digest_header(field));
  return out;
}

}  // namespace qn
