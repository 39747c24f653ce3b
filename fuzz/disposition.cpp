// A server's Content-Disposition: the encoded words of its filename, and the whole value through
// both of its readers (the engine's, which hands the name on, and the session's, which may get
// the whole value from the C export) to the name the file is saved under.
#include <cstddef>
#include <cstdint>
#include <string>

#include "DownloadSession.h"
#include "FileName.h"
#include "FuzzCheck.h"
#include "http/charset.h"
#include "http/probe.h"

namespace {

void check_name_from(const std::string &offered, const std::string &value) {
  RemoteFacts remote;
  remote.disposition_name = offered;
  const std::string whole =
      name_from_server(remote, "http://h/f", "planned.bin", std::string::npos);
  for (const std::size_t limit : {kDefaultNameLimit, std::size_t{16}}) {
    const std::string name = name_from_server(remote, "http://h/f", "planned.bin", limit);
    fuzz::check_file_name(name, limit, value);
    // Cutting a name to the limit never splits a character.
    if (fuzz::valid_utf8(whole))
      FUZZ_CHECK(fuzz::valid_utf8(name), value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string value = fuzz::text(data, size);
  // Encoded words: text without one stays as it is, and what is decoded is UTF-8 whenever the
  // text around the words is.
  std::string decoded;
  const bool read = qn::decode_encoded_words(value, decoded);
  if (value.find("=?") == std::string::npos)
    FUZZ_CHECK(read && decoded == value, value);
  if (read && fuzz::valid_utf8(value))
    FUZZ_CHECK(fuzz::valid_utf8(decoded), value);
  check_name_from(qn::disposition_file_name(value), value);
  check_name_from(value, value);
  return 0;
}
