/*
 * Maps tracker and OS failures to internal MCP errors and builds the shared result values that
 * handlers return.
 */
#include "tools/tool_result.hpp"

#include "common/os_error.hpp"
#include "quorlan-client/client.hpp"

namespace quorlan_mcp::tools {

McpError api_error(const quorlan_client::ApiError& error) { return McpError::internal(error.to_string()); }

McpError internal_io_error(const std::error_code& error) {
  // Only the code's number is passed on, so the error_code's category plays no part in the text.
  return McpError::internal(common::os_error_text(error.value()));
}

McpResult<std::string> to_pretty_json(const json::Value& value) { return json::to_pretty(value); }

json::Value ok_object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value out = json::Value::object();
  out["ok"] = true;
  for (const auto& [key, value] : members) out[std::string(key)] = value;
  return out;
}

}  // namespace quorlan_mcp::tools
