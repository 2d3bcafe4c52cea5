/*
 * Turns a message's text into the session's Request, Notification or Response, or into a Rejected
 * carrying the error answer to send, and builds the result and error messages that go back.
 * decode() and decode_shared() both parse first and then hand off to decode_parsed(), which checks
 * the JSON-RPC shape in a fixed order. unreadable() recovers the id with a separate scan when the
 * text could not be parsed whole.
 */
#include "mcp/jsonrpc.hpp"

#include <optional>
#include <span>

#include "mcp/id_scan.hpp"
#include "mcp/message_limits.hpp"

namespace quorlan_mcp::mcp {
namespace {

bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

// Every shape error becomes -32600, and its message is prefixed with "Invalid Request: ".
std::unexpected<Rejected> reject(json::Value id, std::string why) {
  return std::unexpected(Rejected{std::move(id), McpError::invalid_request("Invalid Request: " + why)});
}

}  // namespace

Rejected unreadable(std::string_view text) { return unreadable(std::span<const std::string_view>(&text, 1)); }

Rejected unreadable(std::span<const std::string_view> pieces) {
  std::optional<json::Value> id;
  // The scan may throw std::bad_alloc when a string id cannot be built; in that case no id is
  // found and the answer is the parse error with a null id.
  try {
    id = scan_request_id(pieces);
  } catch (const std::exception&) {
    // The id could not be kept either.
  }
  if (id) return Rejected{std::move(*id), McpError::internal("the request could not be read")};
  return Rejected{nullptr, McpError{kParseError, "Parse error: the message could not be read", {}}};
}

std::expected<Message, Rejected> decode_and_release(std::string& text) {
  auto message = decode(text);
  // Swapping with an empty string frees the text's buffer, which clear() would keep.
  std::string().swap(text);
  return message;
}

namespace {

// Unshares every string of `message` but the direct members of params.arguments.
void keep_shared_arguments_only(json::Value& message) {
  if (!message.is_object()) return json::unshare(message);
  for (auto& [key, member] : message.get_ref<json::Value::object_t&>()) {
    if (key != "params" || !member.is_object()) {
      json::unshare(member);
      continue;
    }
    for (auto& [name, param] : member.get_ref<json::Value::object_t&>()) {
      if (name != "arguments" || !param.is_object()) {
        json::unshare(param);
        continue;
      }
      // A direct argument stays shared only when it is already shared text; any other argument,
      // objects and arrays included, is unshared.
      for (auto& argument : param.get_ref<json::Value::object_t&>())
        if (!json::is_shared_text(argument.second)) json::unshare(argument.second);
    }
  }
}

std::expected<Message, Rejected> decode_parsed(std::expected<json::Value, json::ReadError> parsed);

}  // namespace

std::expected<Message, Rejected> decode(std::string_view text) {
  return decode_parsed(json::parse(text, kMaxMessageValues));
}

std::expected<Message, Rejected> decode_shared(std::string_view text, const json::SharedSource& source) {
  auto parsed = json::parse(text, kMaxMessageValues, source);
  // Only a parsed message is narrowed; a parse error goes on to decode_parsed() unchanged.
  if (parsed) keep_shared_arguments_only(*parsed);
  return decode_parsed(std::move(parsed));
}

namespace {

std::expected<Message, Rejected> decode_parsed(std::expected<json::Value, json::ReadError> parsed) {
  if (!parsed)
    return std::unexpected(Rejected{nullptr, McpError{kParseError, "Parse error: " + parsed.error().to_string(), {}}});
  json::Value& message = *parsed;
  if (!message.is_object()) return reject(nullptr, "a message must be a JSON object");

  json::Value id = nullptr;
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  // Only a valid id is kept, so the "jsonrpc" check below can answer with it. For example,
  // {"id":5} with no "jsonrpc" is rejected with id 5, while an invalid id is answered with null.
  if (has_id && valid_id(*id_it)) id = *id_it;

  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return reject(id, "\"jsonrpc\" must be \"2.0\"");
  if (has_id && !valid_id(*id_it)) return reject(nullptr, "\"id\" must be a string or an integer");

  const auto method_it = message.find("method");
  if (method_it != message.end()) {
    if (!method_it->is_string()) return reject(id, "\"method\" must be a string");
    json::Value params = nullptr;
    // A null "params" counts as absent, so the request's params are null.
    if (const auto p = message.find("params"); p != message.end() && !p->is_null()) {
      if (!p->is_object()) return reject(id, "\"params\" must be an object");
      params = std::move(*p);
    }
    std::string method = method_it->get<std::string>();
    // Whether the message is a Request or a Notification depends only on whether an "id" key is
    // present, and that id has already been checked as valid above.
    if (has_id) return Request{std::move(id), std::move(method), std::move(params)};
    return Notification{std::move(method), std::move(params)};
  }
  // Without a "method", the message is a Response only when it has an id and either "result" or
  // "error"; its content is not examined further.
  if (has_id && (message.contains("result") || message.contains("error"))) return Response{std::move(id)};
  return reject(id, "neither a request, a notification nor a response");
}

}  // namespace

json::Value result_message(const json::Value& id, json::Value result) {
  json::Value out = json::Value::object();
  out["jsonrpc"] = "2.0";
  // The id is copied as given, so a Rejected with a null id is answered with "id": null.
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

json::Value error_message(const json::Value& id, const McpError& error) {
  json::Value body = json::Value::object();
  body["code"] = error.code;
  body["message"] = error.message;
  if (error.data) body["data"] = *error.data;
  json::Value out = json::Value::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = std::move(body);
  return out;
}

}  // namespace quorlan_mcp::mcp
