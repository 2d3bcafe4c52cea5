// tools/list and tools/call.
#include <algorithm>
#include <string>

#include "common/log.hpp"
#include "server/server.hpp"
#include "server/tool_registry.hpp"

namespace quorlan_mcp::server {

namespace {

constexpr std::string_view kLogTarget = "quorlan_mcp::server";

// The parts of a tools/call's parameters: name, arguments (object or none), task.
struct CallParams {
  std::string name;
  std::optional<json::Value> arguments;
  bool has_task = false;
};

McpResult<CallParams> read_call_params(const json::Value& params) {
  if (!params.is_object()) return std::unexpected(McpError::invalid_params("missing field `name`"));
  CallParams out;
  auto name = params.find("name");
  if (name == params.end()) return std::unexpected(McpError::invalid_params("missing field `name`"));
  if (!name->is_string()) return std::unexpected(McpError::invalid_params("invalid type: expected a string for `name`"));
  out.name = name->get<std::string>();
  if (auto arguments = params.find("arguments"); arguments != params.end() && !arguments->is_null())
    out.arguments = *arguments;
  if (auto task = params.find("task"); task != params.end() && !task->is_null()) out.has_task = true;
  return out;
}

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
  McpResult<CallParams> call_params = read_call_params(params);
  if (!call_params) return std::unexpected(std::move(call_params.error()));
  CallParams& p = *call_params;

  // Task check: no tool here supports task-based invocation.
  if (std::optional<Tool> tool = get_tool(p.name)) {
    const std::string_view support = tool->task_support();
    if (support == "required" && !p.has_task)
      return std::unexpected(McpError::method_not_found("Tool requires task-based invocation"));
    if (support == "forbidden" && p.has_task)
      return std::unexpected(McpError::invalid_params("Tool does not support task-based invocation"));
  }
  if (p.has_task) {
    QN_INFO(kLogTarget, "Enqueueing task for tool call: " + p.name);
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
