/*
 * Defines one route per tool. Each route reads the call's arguments into the tool's argument
 * record at routing time and returns a move-only operation. When that operation runs, it calls the
 * handler with the server, the record and the call context, then wraps the handler's text as a
 * CallToolResult. An argument error is caught before the operation is built and only comes out
 * when the operation runs, so the handler is never reached with arguments that do not fit. The
 * QN_ROUTE macro writes the exported tool##_route_call functions, binding each tool to its
 * module's handler and argument type.
 */
#include "server/tool_routes.hpp"

#include <expected>

#include "common/json/describe.hpp"
#include "tools/agile.hpp"
#include "tools/articles.hpp"
#include "tools/comments.hpp"
#include "tools/issues.hpp"
#include "tools/projects.hpp"
#include "tools/users.hpp"
#include "tools/work_items.hpp"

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

template <class Args>
using Handler = McpResult<std::string> (*)(const Server&, Args, CallContext);

// The one route: read the arguments, then wrap the handler without starting it.
template <class Args, Handler<Args> handler>
ToolOperation route(ToolCall call) {
  // from_arguments takes the arguments out of call and leaves call.arguments empty. That is why
  // neither lambda below captures call as a whole.
  McpResult<Args> args = from_arguments<Args>(call);
  if (!args) {
    // The failing operation owns the error and moves it out, so it yields the error only on its
    // first run.
    return [error = std::move(args.error())]() mutable -> McpResult<json::Value> {
      return std::unexpected(std::move(error));
    };
  }
  // The server is held by pointer and must outlive the operation. The context is copied into the
  // lambda because call ends when route returns.
  return [server = &call.server, args = std::move(*args),
          context = call.context]() mutable -> McpResult<json::Value> {
    McpResult<std::string> text = handler(*server, std::move(args), std::move(context));
    if (!text) return std::unexpected(std::move(text.error()));
    return call_tool_result(std::move(*text));
  };
}

}  // namespace

json::Value call_tool_result(std::string text) {
  json::Value item = json::Value::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json::Value result = json::Value::object();
  // content always holds exactly one text item. isError is always false here, because a handler
  // failure is returned as an McpError instead of a result.
  result["content"] = json::Value::array({std::move(item)});
  result["isError"] = false;
  return result;
}

namespace route_detail {

McpError not_an_object(const json::Value& arguments, std::string_view type_name) {
  return parse_failure("invalid type: " + describe(arguments) + ", expected struct " +
                       std::string(type_name));
}

McpError parse_failure(const std::string& reader_message) {
  return McpError::invalid_params("failed to deserialize parameters: " + reader_message);
}

}  // namespace route_detail

// Example: QN_ROUTE(get_user, users, GetUserArgs) defines get_user_route_call, which forwards to
// route<tools::users::GetUserArgs, &tools::users::get_user>.
#define QN_ROUTE(tool, module, Args)                                          \
  ToolOperation tool##_route_call(ToolCall call) {                            \
    return route<tools::module::Args, &tools::module::tool>(std::move(call)); \
  }

// Argument types are looked up in each tool's own module namespace, so several tools can share
// one, such as IssueIdArgs or ProjectRefArgs.
QN_ROUTE(search_issues, issues, SearchIssuesArgs)
QN_ROUTE(get_issue, issues, GetIssueArgs)
QN_ROUTE(create_issue, issues, CreateIssueArgs)
QN_ROUTE(update_issue, issues, UpdateIssueArgs)
QN_ROUTE(delete_issue, issues, DeleteIssueArgs)
QN_ROUTE(apply_command, issues, ApplyCommandArgs)
QN_ROUTE(get_issue_activities, issues, ActivitiesArgs)
QN_ROUTE(list_issue_custom_fields, issues, IssueIdArgs)
QN_ROUTE(list_issue_attachments, issues, IssueIdArgs)
QN_ROUTE(add_issue_attachment, issues, AddAttachmentArgs)
QN_ROUTE(get_issue_attachment, issues, AttachmentIdArgs)
QN_ROUTE(delete_issue_attachment, issues, AttachmentIdArgs)
QN_ROUTE(list_link_types, issues, NoArgs)
QN_ROUTE(list_comments, comments, ListCommentsArgs)
QN_ROUTE(add_comment, comments, AddCommentArgs)
QN_ROUTE(list_work_items, work_items, ListWorkItemsArgs)
QN_ROUTE(add_work_item, work_items, AddWorkItemArgs)
QN_ROUTE(delete_work_item, work_items, DeleteWorkItemArgs)
QN_ROUTE(list_projects, projects, NoArgs)
QN_ROUTE(get_project, projects, ProjectRefArgs)
QN_ROUTE(list_project_states, projects, ProjectRefArgs)
QN_ROUTE(list_project_vcs_processors, projects, ProjectRefArgs)
QN_ROUTE(list_articles, articles, ListArticlesArgs)
QN_ROUTE(get_article, articles, ArticleIdArgs)
QN_ROUTE(create_article, articles, CreateArticleArgs)
QN_ROUTE(update_article, articles, UpdateArticleArgs)
QN_ROUTE(delete_article, articles, ArticleIdArgs)
QN_ROUTE(list_boards, agile, NoArgs)
QN_ROUTE(list_sprints, agile, ListSprintsArgs)
QN_ROUTE(set_issue_sprint, agile, SetSprintArgs)
QN_ROUTE(get_current_user, users, NoArgs)
QN_ROUTE(list_users, users, ListUsersArgs)
QN_ROUTE(get_user, users, GetUserArgs)

#undef QN_ROUTE

}  // namespace quorlan_mcp::server
