// Link, Digest and Repr-Digest header fields of a redirector's answer: the input's first line is
// a Link field, its second a Digest field and its third a Repr-Digest field. Mirrors taken from
// them must be fetchable absolute URLs, each once, in the order that the parameters say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "metalink/links.h"

namespace {

bool lower_token(const std::string &s) {
  for (char c : s)
    if ((c >= 'A' && c <= 'Z') || c == ' ' || c == '\t')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input = fuzz::text(data, size);
  std::vector<std::string> lines(3);
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3 && start <= input.size(); ++i) {
    const auto end = input.find('\n', start);
    lines[i] = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }

  for (const qn::LinkValue &link : qn::parse_link_header(lines[0])) {
    for (const std::string &rel : link.rels)
      FUZZ_CHECK(!rel.empty() && lower_token(rel), input);
    for (const auto &[name, value] : link.params)
      FUZZ_CHECK(!name.empty() && lower_token(name) && name != "rel", input);
  }

  const std::string base = "http://redirector.example/pub/f.iso";
  const qn::MetalinkHttp http = qn::parse_metalink_http({lines[0]}, {lines[1]}, {lines[2]}, base);
  for (std::size_t i = 0; i < http.mirrors.size(); ++i) {
    const qn::LinkMirror &m = http.mirrors[i];
    FUZZ_CHECK(m.url.rfind("http://", 0) == 0 || m.url.rfind("https://", 0) == 0 ||
                   m.url.rfind("ftp://", 0) == 0,
               input);
    FUZZ_CHECK(m.url != base, input);
    FUZZ_CHECK(m.priority >= 1 && m.priority <= 999999, input);
    FUZZ_CHECK(m.geo.empty() || m.geo.size() == 2, input);
    for (std::size_t k = 0; k < i; ++k)
      FUZZ_CHECK(http.mirrors[k].url != m.url, input);
    if (i > 0) {
      const qn::LinkMirror &p = http.mirrors[i - 1];
      FUZZ_CHECK(
          p.preferred > m.preferred || (p.preferred == m.preferred && p.priority <= m.priority),
          input);
    }
  }
  for (std::size_t i = 0; i < http.digests.size(); ++i) {
    FUZZ_CHECK(http.digests[i].bytes.size() == qn::hash_size(http.digests[i].algorithm), input);
    for (std::size_t k = 0; k < i; ++k)
      FUZZ_CHECK(http.digests[k].algorithm != http.digests[i].algorithm, input);
  }
  return 0;
}
