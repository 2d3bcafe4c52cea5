#pragma once
// Routes: one per tool. A route reads the call's arguments into the tool's argument
// type and hands back the tool's not-yet-run operation; arguments that do not fit
// give -32602 and the handler never runs.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "server/call_context.hpp"
#include "server/mcp_error.hpp"

namespace quorlan_mcp::server {

class Server;

// One tools/call as handed to a route.
struct ToolCall {
  const Server& server;
  std::string name;
  std::optional<json::Value> arguments;  // an object, or none
  CallContext context;
};

// A tool call ready to run: run once, it yields the CallToolResult or the error.
using ToolOperation = std::move_only_function<McpResult<json::Value>()>;

// The CallToolResult holding one text item.
json::Value call_tool_result(std::string text);

namespace route_detail {
// "invalid type: {found}, expected struct {Name}" for arguments that are not an object.
McpError not_an_object(const json::Value& arguments, std::string_view type_name);
McpError parse_failure(const std::string& reader_message);
}  // namespace route_detail

// Takes the arguments out of the call (none counts as an empty object) and reads them
// into T: unknown keys are skipped, null for an optional field is absence.
template <json::Record T>
McpResult<T> from_arguments(ToolCall& call) {
  json::Value arguments = call.arguments ? std::move(*call.arguments) : json::Value::object();
  call.arguments.reset();
  if (!arguments.is_object()) return std::unexpected(route_detail::not_an_object(arguments, T::json_name));
  auto record = json::from_value<T>(arguments);
  if (!record) return std::unexpected(route_detail::parse_failure(record.error().message));
  return std::move(*record);
}

ToolOperation search_issues_route_call(ToolCall call);
ToolOperation get_issue_route_call(ToolCall call);
ToolOperation create_issue_route_call(ToolCall call);
ToolOperation update_issue_route_call(ToolCall call);
ToolOperation delete_issue_route_call(ToolCall call);
ToolOperation apply_command_route_call(ToolCall call);
ToolOperation get_issue_activities_route_call(ToolCall call);
ToolOperation list_issue_custom_fields_route_call(ToolCall call);
ToolOperation list_issue_attachments_route_call(ToolCall call);
ToolOperation add_issue_attachment_route_call(ToolCall call);
ToolOperation get_issue_attachment_route_call(ToolCall call);
ToolOperation delete_issue_attachment_route_call(ToolCall call);
ToolOperation list_link_types_route_call(ToolCall call);
ToolOperation list_comments_route_call(ToolCall call);
ToolOperation add_comment_route_call(ToolCall call);
ToolOperation list_work_items_route_call(ToolCall call);
ToolOperation add_work_item_route_call(ToolCall call);
ToolOperation delete_work_item_route_call(ToolCall call);
ToolOperation list_projects_route_call(ToolCall call);
ToolOperation get_project_route_call(ToolCall call);
ToolOperation list_project_states_route_call(ToolCall call);
ToolOperation list_project_vcs_processors_route_call(ToolCall call);
ToolOperation list_articles_route_call(ToolCall call);
ToolOperation get_article_route_call(ToolCall call);
ToolOperation create_article_route_call(ToolCall call);
ToolOperation update_article_route_call(ToolCall call);
ToolOperation delete_article_route_call(ToolCall call);
ToolOperation list_boards_route_call(ToolCall call);
ToolOperation list_sprints_route_call(ToolCall call);
ToolOperation set_issue_sprint_route_call(ToolCall call);
ToolOperation get_current_user_route_call(ToolCall call);
ToolOperation list_users_route_call(ToolCall call);
ToolOperation get_user_route_call(ToolCall call);

}  // namespace quorlan_mcp::server
