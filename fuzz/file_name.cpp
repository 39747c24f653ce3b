// The names derived from a URL: the one a download is saved under, and its numbered variants
// when that name is taken.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FileName.h"
#include "FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string url = fuzz::text(data, size);
  const bool whole_utf8 = fuzz::valid_utf8(default_file_name(url, std::string::npos));
  // 14 is the least a POSIX file system allows.
  for (const std::size_t limit : {kDefaultNameLimit, std::size_t{14}}) {
    const std::string name = default_file_name(url, limit);
    fuzz::check_file_name(name, limit, url);
    if (whole_utf8)
      FUZZ_CHECK(fuzz::valid_utf8(name), url);
    // The taken name's numbered variants, as far as the destination counts them.
    for (const int n : {1, 9999}) {
      const std::string numbered = numbered_file_name(name, n, limit);
      fuzz::check_file_name(numbered, limit, url);
      if (whole_utf8)
        FUZZ_CHECK(fuzz::valid_utf8(numbered), url);
    }
  }
  // The window's shown name is the text after the last '/', whatever it holds.
  FUZZ_CHECK(file_name_from_url(url).find('/') == std::string::npos, url);
  return 0;
}
