/*
 * Implements the non-template parts of the tools/call route. It builds the CallToolResult around a
 * handler's text and turns argument-reading failures into invalid-params errors whose message
 * names the value found. to_call_result is the last step of route<handler>. It passes a handler
 * error through unchanged. When the text still has to be printed and the call has a blocking
 * executor, it does that printing on that executor instead of in the awaiting coroutine.
 */
#include "server/tool_route.hpp"

#include <expected>

#include "common/call_on.hpp"
#include "common/json/describe.hpp"

namespace quorlan_mcp::server {

namespace {

// How the reader names a value it did not expect.
std::string describe(const json::Value& value) {
  using json::Value;
  // Objects, and any kind not listed here, fall to the default branch and are named "map".
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return json::detail::describe_signed(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return json::detail::describe_unsigned(value.get<std::uint64_t>());
    case Value::value_t::number_float:
      return json::detail::describe_float(value.get<double>());
    case Value::value_t::string:
      return json::detail::describe_string(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

}  // namespace

json::Value call_tool_result(std::string text) {
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  // Moved in: an initializer list would copy the text.
  json::Value content = json::Value::array();
  content.push_back(std::move(item));
  json::Value result = json::Value::object();
  result["content"] = std::move(content);
  result["isError"] = false;
  return result;
}

namespace route_detail {

// Example: arguments of 5 read for a record named GetIssueArgs give "failed to deserialize
// parameters: invalid type: ", then the describe text for 5, then ", expected struct
// GetIssueArgs".
McpError not_an_object(const json::Value& arguments, std::string_view type_name) {
  return parse_failure("invalid type: " + describe(arguments) + ", expected struct " +
                       std::string(type_name));
}

McpError parse_failure(const std::string& reader_message) {
  return McpError::invalid_params("failed to deserialize parameters: " + reader_message);
}

common::Task<McpResult<json::Value>> to_call_result(McpResult<tools::ToolText> text, const CallContext& context) {
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Only a text still to be printed goes to the executor. Capturing it by reference holds because
  // this frame stays suspended until call_on returns.
  if (text->later() && context.blocking) {
    tools::ToolText& later = *text;
    co_return co_await common::call_on(context.blocking, [&later] { return call_tool_result(later.take()); });
  }
  co_return call_tool_result(text->take());
}

}  // namespace route_detail

}  // namespace quorlan_mcp::server
