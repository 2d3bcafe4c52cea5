#pragma once
// JSON-RPC 2.0 messages as the MCP session sees them: requests, notifications and
// responses from the client, and the result and error answers we send back.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/value.hpp"
#include "mcp/error.hpp"

namespace quorlan_mcp::mcp {

inline constexpr int kParseError = -32700;

struct Request {
  json::Value id;  // a string or an integer
  std::string method;
  json::Value params;  // an object, or null when absent
};

struct Notification {
  std::string method;
  json::Value params;
};

// The client's answer to a request of ours. We send none, so these are ignored.
struct Response {
  json::Value id;
};

using Message = std::variant<Request, Notification, Response>;

// A message that cannot be served, with the error answer it gets (id null when the
// message carried no usable id).
struct Rejected {
  json::Value id;
  McpError error;
};

// Reads one message text: not JSON, or more values than kMaxMessageValues, gives
// -32700; a malformed message -32600.
std::expected<Message, Rejected> decode(std::string_view text);
// As decode(), and lets the text's memory go where this runs (off the event loop, for
// a large message).
std::expected<Message, Rejected> decode_and_release(std::string& text);
// As decode(), for a text that `source` keeps alive (a mapped body): a large string
// given directly as a tools/call argument stays shared with the text, every other
// string is held as decode() holds it.
std::expected<Message, Rejected> decode_shared(std::string_view text, const json::SharedSource& source);

// The error of a message that could not be read whole (memory ran out while reading
// it): -32603 for the id decode() would find in a request, by a pass over the text
// that builds nothing but that id; otherwise the parse error, with a null id.
Rejected unreadable(std::string_view text);
// As above, for a text held in pieces, in order.
Rejected unreadable(std::span<const std::string_view> pieces);

json::Value result_message(const json::Value& id, json::Value result);
json::Value error_message(const json::Value& id, const McpError& error);

}  // namespace quorlan_mcp::mcp
