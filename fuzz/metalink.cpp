// A Metalink document from a server or a file the user was handed: what it yields must be safe
// to act on, and what it refuses must say why.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "metalink/metalink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string document = fuzz::text(data, size);
  const qn::MetalinkResult result = qn::parse_metalink(document);
  if (!result.ok) {
    FUZZ_CHECK(result.error.rfind("The Metalink ", 0) == 0, document);
    // libxml2 is loaded at run time: a run without it would fuzz nothing but this refusal.
    FUZZ_CHECK(result.error.rfind("The Metalink cannot be read: libxml2", 0) != 0, result.error);
    FUZZ_CHECK(result.metalink.files.empty() || !result.error.empty(), document);
    return 0;
  }
  FUZZ_CHECK(result.error.empty(), document);
  FUZZ_CHECK(!result.metalink.files.empty(), document);
  for (const qn::MetalinkFile &file : result.metalink.files) {
    // Every name stays inside the folder, whatever the document's escapes spelled.
    std::string reason;
    FUZZ_CHECK(qn::metalink_name_is_safe(file.name, reason), document);
    FUZZ_CHECK(file.name[0] != '/', document);
    FUZZ_CHECK(("/" + file.name + "/").find("/../") == std::string::npos, document);
    FUZZ_CHECK(file.size >= -1, document);
    for (const qn::Digest &digest : file.hashes)
      FUZZ_CHECK(digest.bytes.size() == qn::hash_size(digest.algorithm), document);
    for (const qn::MetalinkPieces &pieces : file.pieces) {
      FUZZ_CHECK(pieces.length > 0, document);
      for (const auto &hash : pieces.hashes)
        FUZZ_CHECK(hash.size() == qn::hash_size(pieces.algorithm), document);
      if (file.size >= 0) {
        const auto count = static_cast<std::int64_t>(pieces.hashes.size());
        FUZZ_CHECK(count * pieces.length >= file.size, document);
        FUZZ_CHECK(count == 0 || (count - 1) * pieces.length < file.size, document);
      }
    }
    std::int32_t last = 0;
    for (const qn::MetalinkUrl &url : file.urls) {
      FUZZ_CHECK(url.priority >= 1 && url.priority <= 999999, document);
      FUZZ_CHECK(url.priority >= last, document);
      last = url.priority;
      const std::string scheme = url.url.substr(0, url.url.find(':'));
      FUZZ_CHECK(!scheme.empty() && scheme.size() <= 5, document);
      for (unsigned char c : url.url)
        FUZZ_CHECK(c > 0x20 && c != 0x7F, document);
      FUZZ_CHECK(url.location.empty() || url.location.size() == 2, document);
    }
  }
  return 0;
}
