// The size a server's Content-Range declares, which the probe takes as the file's size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzCheck.h"
#include "http/probe.h"
#include "internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string value = fuzz::text(data, size);
  const std::int64_t total = qn::content_range_total(value);
  if (total == -1)
    return 0;
  // A size is exactly the number after the last '/': never a neighbour of it, never a clamped
  // value of a number too large for 64 bits.
  FUZZ_CHECK(total >= 0, value);
  std::string digits = value.substr(value.rfind('/') + 1);
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.empty())
    digits = "0";
  FUZZ_CHECK(qn::decimal(total) == digits, value);
  return 0;
}
