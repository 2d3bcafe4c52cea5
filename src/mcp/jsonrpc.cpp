#include "mcp/jsonrpc.hpp"

#include <optional>

#include "mcp/message_limits.hpp"

namespace quorlan_mcp::mcp {
namespace {

bool valid_id(const json::Value& id) { return id.is_string() || id.is_number_integer(); }

std::unexpected<Rejected> reject(json::Value id, std::string why) {
  return std::unexpected(Rejected{std::move(id), McpError::invalid_request("Invalid Request: " + why)});
}

constexpr std::size_t kNone = std::string_view::npos;

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// Past the string that starts at `i` (a quote); kNone when it does not end.
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return kNone;
}

// Past the value that starts at `i`, brackets matched and strings skipped, nothing
// built; kNone when it does not end.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return kNone;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '{' && text[i] != '[') {
    const std::size_t end = text.find_first_of(",}] \t\r\n", i);
    return end == i ? kNone : end;
  }
  std::size_t depth = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      if (i == kNone) return kNone;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return kNone;
}

// The id of a request: a top-level object with a "method" and a valid "id".
std::optional<json::Value> request_id(std::string_view text) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_space(text, i + 1);
  std::optional<json::Value> id;
  bool method = false;
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = skip_string(text, i);
    if (key_end == kNone) return std::nullopt;
    const std::string_view key = text.substr(i + 1, key_end - i - 2);
    i = skip_space(text, key_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    i = skip_space(text, i + 1);
    const std::size_t value_end = skip_value(text, i);
    if (value_end == kNone) return std::nullopt;
    if (key == "id") {
      auto value = json::parse(text.substr(i, value_end - i));
      if (value && valid_id(*value)) id = std::move(*value);
    } else if (key == "method") {
      method = true;
    }
    i = skip_space(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_space(text, i + 1);
  }
  if (i >= text.size() || text[i] != '}' || !method) return std::nullopt;
  return id;
}

}  // namespace

Rejected unreadable(std::string_view text) {
  std::optional<json::Value> id;
  try {
    id = request_id(text);
  } catch (const std::exception&) {
    // The id could not be kept either.
  }
  if (id) return Rejected{std::move(*id), McpError::internal("the request could not be read")};
  return Rejected{nullptr, McpError{kParseError, "Parse error: the message could not be read", {}}};
}

std::expected<Message, Rejected> decode_and_release(std::string& text) {
  auto message = decode(text);
  std::string().swap(text);
  return message;
}

std::expected<Message, Rejected> decode(std::string_view text) {
  auto parsed = json::parse(text, kMaxMessageValues);
  if (!parsed)
    return std::unexpected(Rejected{nullptr, McpError{kParseError, "Parse error: " + parsed.error().to_string(), {}}});
  json::Value& message = *parsed;
  if (!message.is_object()) return reject(nullptr, "a message must be a JSON object");

  json::Value id = nullptr;
  const auto id_it = message.find("id");
  const bool has_id = id_it != message.end();
  if (has_id && valid_id(*id_it)) id = *id_it;

  const auto version = message.find("jsonrpc");
  if (version == message.end() || *version != "2.0") return reject(id, "\"jsonrpc\" must be \"2.0\"");
  if (has_id && !valid_id(*id_it)) return reject(nullptr, "\"id\" must be a string or an integer");

  const auto method_it = message.find("method");
  if (method_it != message.end()) {
    if (!method_it->is_string()) return reject(id, "\"method\" must be a string");
    json::Value params = nullptr;
    if (const auto p = message.find("params"); p != message.end() && !p->is_null()) {
      if (!p->is_object()) return reject(id, "\"params\" must be an object");
      params = std::move(*p);
    }
    std::string method = method_it->get<std::string>();
    if (has_id) return Request{std::move(id), std::move(method), std::move(params)};
    return Notification{std::move(method), std::move(params)};
  }
  if (has_id && (message.contains("result") || message.contains("error"))) return Response{std::move(id)};
  return reject(id, "neither a request, a notification nor a response");
}

json::Value result_message(const json::Value& id, json::Value result) {
  json::Value out = json::Value::object();
  out["jsonrpc"] = "2.0";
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
