// tools/list and tools/call.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"
#include "common/log.hpp"
#include "server/server.hpp"
#include "server/tool_registry.hpp"

namespace quorlan_mcp::server {

namespace {

// The task machinery belongs to the protocol layer and logs under its target.
constexpr std::string_view kTaskLogTarget = "mcp::handler";

// The parameters of a tools/call; other keys (such as "_meta") are skipped.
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

}  // namespace

json::Value Server::list_tools() const {
  std::vector<Tool> tools = tool_registry().tools();
  std::stable_sort(tools.begin(), tools.end(), [](const Tool& a, const Tool& b) { return a.name < b.name; });
  json::Value list = json::Value::array();
  for (const Tool& tool : tools) list.push_back(tool.to_json());
  json::Value result = json::Value::object();
  result["tools"] = std::move(list);
  return result;
}

std::optional<Tool> Server::get_tool(std::string_view name) const {
  const ToolRegistry registry = tool_registry();
  const ToolEntry* entry = registry.find(name);
  if (!entry) return std::nullopt;
  return entry->tool;
}

McpResult<json::Value> Server::call_tool(const json::Value& params, const CallContext& context) const {
  auto read = json::from_value<CallToolParams>(params);
  if (!read) return std::unexpected(McpError::invalid_params(std::move(read.error().message)));
  CallToolParams& p = *read;
  const bool has_task = p.task.has_value();

  // Task check: no tool here supports task-based invocation.
  if (std::optional<Tool> tool = get_tool(p.name)) {
    const std::string_view support = tool->task_support();
    if (support == "required" && !has_task)
      return std::unexpected(McpError::method_not_found("Tool requires task-based invocation"));
    if (support == "forbidden" && has_task)
      return std::unexpected(McpError::invalid_params("Tool does not support task-based invocation"));
  }
  if (has_task) {
    QN_INFO(kTaskLogTarget, "Enqueueing task for tool call: " + p.name);
    return std::unexpected(McpError::internal("Task processing not implemented"));
  }

  // The registry stays alive until the tool's operation has run.
  const ToolRegistry registry = tool_registry();
  const ToolEntry* entry = registry.find(p.name);
  if (!entry) return std::unexpected(McpError::invalid_params("tool not found"));
  ToolOperation operation =
      (*entry->call)(ToolCall{*this, std::move(p.name), std::move(p.arguments), context});
  return operation();
}

}  // namespace quorlan_mcp::server
