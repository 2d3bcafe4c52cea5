// tools/list and tools/call.
#include <optional>
#include <string>
#include <tuple>

#include "common/json/record.hpp"
#include "common/log.hpp"
#include "server/server.hpp"
#include "server/tool_table.hpp"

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

json::Value Server::list_tools() const { return ToolTable::instance().list_result(); }

const Tool* Server::find_tool(std::string_view name) const {
  const ToolEntry* entry = ToolTable::instance().find(name);
  return entry ? &entry->tool : nullptr;
}

common::Task<McpResult<json::Value>> Server::call_tool(const json::Value& params, const CallContext& context) const {
  auto read = json::from_value<CallToolParams>(params);
  if (!read) co_return std::unexpected(McpError::invalid_params(std::move(read.error().message)));
  CallToolParams& p = *read;
  const bool has_task = p.task.has_value();
  const ToolEntry* entry = ToolTable::instance().find(p.name);

  // Task check: no tool here supports task-based invocation.
  if (entry) {
    const std::string_view support = entry->tool.task_support();
    if (support == "required" && !has_task)
      co_return std::unexpected(McpError::method_not_found("Tool requires task-based invocation"));
    if (support == "forbidden" && has_task)
      co_return std::unexpected(McpError::invalid_params("Tool does not support task-based invocation"));
  }
  if (has_task) {
    QN_INFO(kTaskLogTarget, "Enqueueing task for tool call: " + p.name);
    co_return std::unexpected(McpError::internal("Task processing not implemented"));
  }
  if (!entry) co_return std::unexpected(McpError::invalid_params("tool not found"));
  if (!blocking_ && !payloads_) co_return co_await entry->route(std::move(p.arguments), resolve_client_, context);
  CallContext with_server = context;
  if (blocking_) with_server.blocking = blocking_;
  if (payloads_) with_server.payloads = payloads_;
  co_return co_await entry->route(std::move(p.arguments), resolve_client_, with_server);
}

}  // namespace quorlan_mcp::server
