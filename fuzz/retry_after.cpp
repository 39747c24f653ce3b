// The wait a server's Retry-After asks for. libcurl reads the header and hands over seconds
// (a delay, or a date less the time now: negative for a past date, anything up to 2^63 for one
// far off); what we make of that number must stay a wait within the policy's caps.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzCheck.h"
#include "http/retry.h"

namespace {

template <typename T>
T take(const std::uint8_t *&data, std::size_t &size) {
  T value{};
  const std::size_t n = size < sizeof value ? size : sizeof value;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input = fuzz::text(data, size);
  const auto seconds = take<std::int64_t>(data, size);
  // The policy as the options and the tests make it: a first wait of 0 to 30 s, any number of
  // tries, a cap of the server's wait up to an hour.
  qn::RetryPolicy policy;
  policy.first_wait = std::chrono::milliseconds(take<std::uint16_t>(data, size) % 30001);
  policy.max_retry_after = std::chrono::milliseconds(take<std::uint32_t>(data, size) % 3600001);
  const int next_try = 2 + static_cast<int>(take<std::uint32_t>(data, size) % 1000000);
  const double jitter = take<std::uint32_t>(data, size) / 4294967296.0;
  const bool brought_bytes = take<std::uint8_t>(data, size) & 1;

  const auto asked = qn::retry_after_wait(policy, static_cast<curl_off_t>(seconds));
  if (seconds <= 0) {
    FUZZ_CHECK(!asked, input);
  } else {
    FUZZ_CHECK(asked, input);
    const __int128 wanted = static_cast<__int128>(seconds) * 1000;
    const __int128 cap = policy.max_retry_after.count();
    FUZZ_CHECK(asked->count() == (wanted < cap ? wanted : cap), input);
  }
  const auto wait =
      qn::retry_wait(policy, next_try, jitter, static_cast<curl_off_t>(seconds), brought_bytes);
  FUZZ_CHECK(wait.count() >= 0, input);
  FUZZ_CHECK(wait <= (asked ? policy.max_retry_after : policy.max_wait), input);
  const auto backoff = qn::backoff(policy, next_try, jitter);
  FUZZ_CHECK(backoff.count() >= 0 && backoff <= policy.max_wait, input);
  return 0;
}
