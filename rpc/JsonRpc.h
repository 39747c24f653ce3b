// JSON-RPC 2.0 as aria2's clients speak it: the request text read into calls (a single call or a
// batch), the replies and notifications written back. No transport here; the server hands the
// body of a POST, a WebSocket message or a GET's query to these.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::rpc {

namespace json = boost::json;

// The codes of JSON-RPC 2.0 for a request that could not be taken, and aria2's one code for
// every failure of a method (a missing GID, a wrong secret, a method it does not have).
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kMethodError = 1;

// Nesting deeper than this is no request a client sends; the parser refuses it before it can
// exhaust the stack.
inline constexpr std::size_t kMaxDepth = 32;

struct RpcError {
  int code = kMethodError;
  std::string message;
};

// One call of a request: its id (echoed as it came, string or number), method and params.
struct Call {
  json::value id;
  std::string method;
  json::array params;
};

// One element of a request: a call, or the error that its element gets instead (an element
// that is no call: its id, when it had a usable one, goes back with the error).
struct Element {
  std::optional<Call> call;
  json::value id;  // null when unknown
  RpcError error;
};

struct Request {
  bool batch = false;  // an array: the reply is an array too
  std::vector<Element> elements;
  // The whole text could not be read (its error applies to the request, with a null id).
  std::optional<RpcError> whole;
};

// Reads a request body. Never throws: every fault of the text becomes an error in the result.
Request parse_request(std::string_view body);

// The query of GET /jsonrpc?method=M&id=I&params=BASE64 as one call: params is the base64 of a
// JSON array (URL-encoded, as aria2's clients send it).
Request parse_get_query(std::string_view query);

json::object result_reply(const json::value &id, json::value result);
// The text of a reply, valid UTF-8 whatever its strings held (a file's name on disk, a GET's
// method are bytes): each byte of a broken sequence becomes U+FFFD. Only strings can hold
// such bytes, so the JSON stays as it was.
std::string reply_text(const json::value &reply);
json::object error_reply(const json::value &id, const RpcError &error);
// {"jsonrpc":"2.0","method":"aria2.onDownloadStart","params":[{"gid":"..."}]}
std::string notification(std::string_view method, std::string_view gid);

}  // namespace tessel::rpc
