// A browser's native message, as the host reads it: a message taken holds nothing that could
// end a header line or name something other than an http(s) URL, it crosses the window's socket
// unchanged (the hand-over read back is the same download), and every answer the host writes
// for it is JSON that reads back with the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BrowserDownload.h"
#include "FuzzCheck.h"
#include "NativeMessage.h"

namespace {

bool no_line_break(const std::string &text) {
  return text.find_first_of("\r\n", 0) == std::string::npos && text.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input = fuzz::text(data, size);
  BrowserMessage message;
  std::string why;
  if (!read_browser_message(input, message, why)) {
    FUZZ_CHECK(!why.empty(), input);
    boost::json::value answer;
    std::string error;
    FUZZ_CHECK(parse_message_json(error_answer(why), answer, error), input);
    FUZZ_CHECK(answer.at("error").as_string() == why || !fuzz::valid_utf8(why), input);
    return 0;
  }
  if (message.kind != BrowserMessage::Kind::Download)
    return 0;
  const BrowserDownload &d = message.download;
  FUZZ_CHECK(is_fetchable_url(d.fetched_url()), input);
  for (const std::string &line : d.header_lines())
    FUZZ_CHECK(no_line_break(line), input);

  const std::string request = hand_over_request(d);
  const std::string head = std::string(kHandOverHead) + "\n";
  FUZZ_CHECK(request.rfind(head, 0) == 0, input);
  FUZZ_CHECK(request.find("\n\n") == request.size() - 2, input);
  BrowserDownload back;
  FUZZ_CHECK(read_hand_over(request.substr(head.size()), back, why), input);
  FUZZ_CHECK(back.url == d.url && back.final_url == d.final_url && back.referrer == d.referrer &&
                 back.name == d.name && back.user_agent == d.user_agent &&
                 back.cookies == d.cookies && back.size == d.size && back.ask == d.ask,
             input);
  return 0;
}
