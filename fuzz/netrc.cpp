// The user's netrc file, looked up for a host. Whatever the text, an entry found has a login,
// and a login or password never holds a raw line break unless the text wrote it as an escape in
// a quoted token; looking up the same host twice gives the same entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "http/netrc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input = fuzz::text(data, size);
  // The first line names the host asked for; the rest is the file.
  const std::size_t cut = input.find('\n');
  const std::string host = cut == std::string::npos ? "example.org" : input.substr(0, cut);
  const std::string_view file =
      cut == std::string::npos ? std::string_view(input) : std::string_view(input).substr(cut + 1);
  std::string login, password;
  if (qn::netrc_entry(file, host, login, password)) {
    FUZZ_CHECK(!login.empty(), input);
    const bool quoted = file.find('"') != std::string_view::npos;
    FUZZ_CHECK(quoted || login.find_first_of(" \t\r\n") == std::string::npos, input);
    FUZZ_CHECK(quoted || password.find_first_of(" \t\r\n") == std::string::npos, input);
    std::string login2, password2;
    FUZZ_CHECK(qn::netrc_entry(file, host, login2, password2), input);
    FUZZ_CHECK(login2 == login && password2 == password, input);
  }
  return 0;
}
