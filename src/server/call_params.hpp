#pragma once
// The parameters of a tools/call, read by moving them out of the request.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "mcp/error.hpp"

namespace quorlan_mcp::server {

// Other keys (such as "_meta") are skipped.
struct CallToolParams {
  std::string name;
  std::optional<json::Value> arguments;  // null counts as absent
  std::optional<json::Value> task;

  static constexpr std::string_view json_name = "CallToolRequestParams";
  static constexpr auto json_members = std::tuple{
      json::member("name", &CallToolParams::name, json::required),
      json::member("arguments", &CallToolParams::arguments),
      json::member("task", &CallToolParams::task),
  };
};

// The arguments and task are moved out of `params`, never copied; -32602 when they do
// not fit.
mcp::McpResult<CallToolParams> read_call_params(json::Value params);

}  // namespace quorlan_mcp::server
