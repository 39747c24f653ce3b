// What a JSON-RPC client sends: a POST body or WebSocket message, or a GET query. Whatever the
// text, the parser and the methods behind it answer with a JSON-RPC reply, never a crash; the
// methods run over a queue that starts no download.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Aria2Service.h"
#include "FuzzCheck.h"
#include "StillQueue.h"

namespace {

using namespace tessel::rpc;
using tessel::test::StillQueue;

void check_reply(const Reply &reply, const std::string &input) {
  FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 500, input);
  boost::system::error_code ec;
  const json::value parsed = json::parse(reply.body, ec);
  FUZZ_CHECK(!ec && (parsed.is_object() || parsed.is_array()), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string input = fuzz::text(data, size);
  StillQueue queue;
  Aria2Service service(queue, "s", "0", [](const std::string &) {});
  check_reply(service.handle(parse_request(input)), input);
  // Twice: the second pass meets the rows the first one added.
  check_reply(service.handle(parse_request(input)), input);
  check_reply(service.handle(parse_get_query(input)), input);
  return 0;
}
