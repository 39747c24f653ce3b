/*
 * Turns a JSON body or a GET query into a Request, and results, errors and events back into JSON.
 * A fault that spoils the whole text goes into Request::whole and leaves the elements empty. A
 * fault within one element becomes that Element's error, so the other calls of a batch still
 * stand. The functions keep no state between calls.
 */
#include "JsonRpc.h"

#include <boost/json.hpp>

#include "Checksum.h"
#include "FileName.h"
#include "Text.h"

namespace tessel::rpc {

namespace {

bool usable_id(const json::value &id) {
  return id.is_string() || id.is_int64() || id.is_uint64() || id.is_double() || id.is_null();
}

// Takes the call's parts out of v, which the caller then drops.
Element element_of(json::value &v) {
  Element e;
  json::object *o = v.if_object();
  if (o == nullptr) {
    e.error = {kInvalidRequest, "Invalid Request."};
    return e;
  }
  const json::value *id = o->if_contains("id");
  // Copied before the method is checked, so that an element refused further down still sends its
  // id back. An id that is a boolean, array or object leaves this null.
  if (id != nullptr && usable_id(*id))
    e.id = *id;
  const json::value *method = o->if_contains("method");
  // aria2 answers a call without an id (a JSON-RPC notification) too; so do we, with a null id.
  if (method == nullptr || !method->is_string() || (id != nullptr && !usable_id(*id))) {
    e.error = {kInvalidRequest, "Invalid Request."};
    return e;
  }
  Call call;
  call.id = e.id;
  call.method = std::string(method->get_string());
  if (json::value *params = o->if_contains("params")) {
    // Parameters by name (an object) are refused here; a call without params goes on with an empty
    // array.
    if (!params->is_array()) {
      e.error = {kInvalidParams, "Invalid params."};
      return e;
    }
    call.params = std::move(params->get_array());
  }
  // Whoever reads an Element must test call, not error: a good element still holds the default
  // error, code 1 with an empty message.
  e.call = std::move(call);
  return e;
}

// The value of one field of a query, URL-decoded ('+' is a space there); nullopt when absent.
std::optional<std::string> query_field(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Only the first '=' splits the pair, so base64 padding stays in the value: "params=WyJhIl0="
    // gives "WyJhIl0=", which decodes to ["a"]. A field without '=' counts as present but empty.
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string raw(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // Must come before the percent-decoding, or a plus sent as %2B, which base64 can contain,
      // would turn into a space too.
      for (char &c : raw)
        if (c == '+')
          c = ' ';
      return percent_decode(raw);
    }
    // Without this stop the last field would loop forever, since npos + 1 wraps to 0 and removes
    // nothing.
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

Request parse_request(std::string_view body) {
  Request request;
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value parsed = json::parse(body, ec, {}, options);
  if (ec) {
    request.whole = RpcError{kParseError, "Parse error."};
    return request;
  }
  if (json::array *batch = parsed.if_array()) {
    request.batch = true;
    request.elements.reserve(batch->size());
    for (json::value &v : *batch)
      request.elements.push_back(element_of(v));
    return request;
  }
  request.elements.push_back(element_of(parsed));
  return request;
}

Request parse_get_query(std::string_view query) {
  Request request;
  const std::optional<std::string> method = query_field(query, "method");
  const std::optional<std::string> id = query_field(query, "id");
  if (!method || method->empty()) {
    request.whole = RpcError{kInvalidRequest, "Invalid Request."};
    return request;
  }
  Element e;
  Call call;
  if (id)
    call.id = json::string(*id);
  e.id = call.id;
  call.method = *method;
  if (const std::optional<std::string> params = query_field(query, "params");
      params && !params->empty()) {
    const auto bytes = base64_decode(*params);
    if (!bytes) {
      request.whole = RpcError{kParseError, "Parse error."};
      return request;
    }
    // The parameters alone: a JSON array, nothing else.
    json::parse_options options;
    options.max_depth = kMaxDepth;
    boost::system::error_code ec;
    json::value value =
        json::parse(std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size()),
                    ec, {}, options);
    if (ec) {
      request.whole = RpcError{kParseError, "Parse error."};
      return request;
    }
    if (!value.is_array()) {
      // The array check fails this one element, which keeps its id, whereas bad base64 or bad JSON
      // above fails the whole request and the id is lost.
      e.error = {kInvalidParams, "Invalid params."};
      request.elements.push_back(std::move(e));
      return request;
    }
    call.params = std::move(value.get_array());
  }
  e.call = std::move(call);
  request.elements.push_back(std::move(e));
  return request;
}

std::string reply_text(const json::value &reply) {
  return text::well_formed_utf8(json::serialize(reply));
}

json::object result_reply(const json::value &id, json::value result) {
  json::object reply;
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

json::object error_reply(const json::value &id, const RpcError &error) {
  json::object reply;
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  // Boost.JSON makes an object of this list because each entry is a pair that starts with a
  // string.
  reply["error"] = {{"code", error.code}, {"message", error.message}};
  return reply;
}

std::string notification(std::string_view method, std::string_view gid) {
  json::object note;
  note["jsonrpc"] = "2.0";
  note["method"] = method;
  note["params"] = json::array{json::object{{"gid", gid}}};
  // Skips the UTF-8 repair of reply_text, so method and gid must be valid already; a GID of hex
  // digits is.
  return json::serialize(note);
}

}  // namespace tessel::rpc
