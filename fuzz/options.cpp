// tessel-get's command line, the input's NUL bytes between its arguments: what it accepts is within
// the bounds the download relies on, and every value it reads is one the user could mean.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "Options.h"
#include "qnlibcurl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text = fuzz::text(data, size);
  std::vector<std::string> args{"tessel-get"};
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  for (std::size_t i = 1; i < args.size(); ++i) {
    if (const auto bytes = parse_byte_count(args[i]))
      FUZZ_CHECK(*bytes >= 0, args[i]);
    if (const auto seconds = parse_seconds(args[i]))
      FUZZ_CHECK(std::isfinite(*seconds) && *seconds >= 0, args[i]);
  }

  const ParseResult result = parse_options(args);
  if (!result.error.empty() || result.options.help || result.options.version)
    return 0;
  const Options &o = result.options;
  FUZZ_CHECK(!o.urls.empty() || !o.input_file.empty(), text);
  FUZZ_CHECK(o.connections >= 1 && o.connections <= MAX_SEGMENTS, text);
  FUZZ_CHECK(o.min_split >= 0 && o.limit_rate >= 0, text);
  FUZZ_CHECK(o.tries >= 0 && o.connect_timeout > 0, text);
  FUZZ_CHECK(o.retry_wait >= 0 && o.retry_wait <= 30, text);
  // Nothing the user gives may split a request's header block.
  for (const std::string &line : o.headers) {
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, text);
    FUZZ_CHECK(line.find(':') != std::string::npos && line.front() != ':', text);
  }
  for (const std::string *value : {&o.user_agent, &o.referer, &o.proxy})
    FUZZ_CHECK(value->find_first_of("\r\n") == std::string::npos, text);
  for (const std::string &mirror : o.mirrors)
    FUZZ_CHECK(!mirror.empty() && mirror.find_first_of("\r\n") == std::string::npos, text);
  if (o.checksum)
    FUZZ_CHECK(o.checksum->bytes.size() == digest_size(o.checksum->algorithm), text);
  return 0;
}
