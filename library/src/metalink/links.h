// Metalink/HTTP (RFC 6249) as a server's answer gives it: Link header fields (RFC 8288) naming
// mirrors of the file (rel=duplicate) and Metalink documents about it (rel=describedby), and the
// Digest / Repr-Digest fields with its digests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "digest.h"

namespace qn {

struct LinkValue {
  std::string target;             // as sent between < and >
  std::vector<std::string> rels;  // relation types, lower case ("rel=\"duplicate x\"": two)
  // Every other parameter in order, names in lower case, quoted strings unquoted; a parameter
  // without a value has an empty one.
  std::vector<std::pair<std::string, std::string>> params;

  bool has_rel(std::string_view rel) const;
  // The first parameter of that name; null when there is none.
  const std::string *param(std::string_view name) const;
};

// Every link value of one Link field value ("<a>; rel=duplicate, <b>; rel=describedby"). A
// value that is not one ("no brackets", a bracket never closed) ends the parse: what came
// before it is kept. At most max_values are read.
std::vector<LinkValue> parse_link_header(std::string_view value, std::size_t max_values = 1000);

struct LinkMirror {
  std::string url;                 // absolute, resolved against the answer's URL
  std::int32_t priority = 999999;  // pri: 1 first; none, or one out of range: last
  bool preferred = false;          // pref: the publisher's own, before the others
  std::string geo;                 // ISO 3166-1 country code, lower case, or empty
};

// What the header fields of one answer say about the file it serves.
struct MetalinkHttp {
  std::vector<LinkMirror> mirrors;     // preferred first, then by priority (stable)
  std::vector<std::string> metalinks;  // rel=describedby type="application/metalink4+xml"
  std::vector<Digest> digests;         // Repr-Digest's first, then Digest's, one per algorithm
};

// link_fields and digest/repr-digest fields are the values of every such header field of the
// answer, in order; base_url is the URL the answer came from. Targets that are not http, https
// or ftp, that cannot be resolved, or that are the base URL itself are passed over, and so is a
// mirror named twice. Only answers of the URL the user named (or its redirector) may add
// mirrors: a mirror that lists mirrors is ignored, as RFC 6249 requires.
MetalinkHttp parse_metalink_http(const std::vector<std::string> &link_fields,
                                 const std::vector<std::string> &digest_fields,
                                 const std::vector<std::string> &repr_digest_fields,
                                 const std::string &base_url);

// target resolved against base (RFC 3986); empty when either is not a URL.
std::string resolve_url(const std::string &base, const std::string &target);

}  // namespace qn
