#pragma once
// What every tool handler shares: error mapping, result rendering and the small
// result objects whose first member is "ok".
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "mcp/error.hpp"
#include "quorlan-client/client.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_mcp::tools {

using mcp::McpError;
using mcp::McpResult;

// Any failed tracker operation: -32603 with the error's display text.
McpError api_error(const quorlan_client::ApiError& error);

// A local I/O failure: -32603 with the system's text for it.
McpError internal_io_error(const std::error_code& error);

// The tool output: the value in the pretty layout.
McpResult<std::string> to_pretty_json(const json::Value& value);

// Records and lists of records, written by their own description.
template <class T>
requires(!std::is_same_v<T, json::Value>) McpResult<std::string> to_pretty_json(const T& value) {
  return to_pretty_json(json::to_value(value));
}

// Results that would print to more than this are printed off the event loop.
inline constexpr std::size_t kPrintLaterBytes = 256 * 1024;

// A result (a value, record or list of records) printed, or, when large, left to be
// printed off the event loop.
template <class T>
McpResult<ToolText> print_result(T value) {
  if (!json::printed_size_over(value, kPrintLaterBytes)) return to_pretty_json(value);
  return ToolText::printed_later([result = std::move(value)] { return *to_pretty_json(result); });
}

// A tracker operation's result printed (print_result), or its failure as -32603.
template <class T>
McpResult<ToolText> render(quorlan_client::ApiResult<T>&& result) {
  if (!result) return std::unexpected(api_error(result.error()));
  return print_result(std::move(*result));
}

// {"ok": true, <members in order>}.
json::Value ok_object(std::initializer_list<std::pair<std::string_view, json::Value>> members);

}  // namespace quorlan_mcp::tools
