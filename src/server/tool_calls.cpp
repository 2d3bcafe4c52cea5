// tools/list and tools/call.
#include <string>
#include <utility>

#include "common/log.hpp"
#include "mcp/answer_room.hpp"
#include "quorlan-client/client.hpp"
#include "server/call_params.hpp"
#include "server/server.hpp"
#include "server/tool_table.hpp"

namespace quorlan_mcp::server {

namespace {

// The task machinery belongs to the protocol layer and logs under its target.
constexpr std::string_view kTaskLogTarget = "mcp::handler";

using SharedClient = std::shared_ptr<const quorlan_client::Client>;

// The call's client, leaving the room of its large answers in the call's answer room,
// so that the answer built from them holds it until it is written.
common::Task<McpResult<SharedClient>> client_keeping_answers(const ClientResolver& resolve,
                                                             const CallContext& context) {
  auto client = co_await resolve(context);
  if (!client) co_return client;
  co_return quorlan_client::Client::keeping_answers(std::move(*client), mcp::room_of(context.answer_room));
}

}  // namespace

McpResult<CallToolParams> read_call_params(json::Value params) {
  auto read = json::from_value<CallToolParams>(std::move(params));
  if (!read) return std::unexpected(McpError::invalid_params(std::move(read.error().message)));
  return std::move(*read);
}

json::Value Server::list_tools() const { return ToolTable::instance().list_result(); }

const Tool* Server::find_tool(std::string_view name) const {
  const ToolEntry* entry = ToolTable::instance().find(name);
  return entry ? &entry->tool : nullptr;
}

common::Task<McpResult<json::Value>> Server::call_tool(json::Value params, const CallContext& context) const {
  auto read = read_call_params(std::move(params));
  if (!read) co_return std::unexpected(std::move(read.error()));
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
  // A call that can leave room for its answer keeps its tracker answers' room there.
  const ClientResolver keeping = [this](const CallContext& call) {
    return client_keeping_answers(resolve_client_, call);
  };
  const ClientResolver& resolve = context.answer_room ? keeping : resolve_client_;
  if (!blocking_ && !payloads_ && !spool_) co_return co_await entry->route(std::move(p.arguments), resolve, context);
  CallContext with_server = context;
  if (blocking_) with_server.blocking = blocking_;
  if (payloads_) with_server.payloads = payloads_;
  if (spool_) with_server.spool = spool_;
  co_return co_await entry->route(std::move(p.arguments), resolve, with_server);
}

}  // namespace quorlan_mcp::server
