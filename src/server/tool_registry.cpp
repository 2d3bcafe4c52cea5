/*
 * Describes tools and registers them. Tool reports its task support and its tools/list record.
 * ToolRegistry maps names to entries, and its disabled set hides a name from both lookup and
 * listing. kToolTable lists each tool with its schema getter, route and description.
 * Server::tool_registry walks that table in order and adds each row, so a later row with a
 * repeated name would replace the earlier one.
 */
#include "server/tool_registry.hpp"

#include "server/server.hpp"
#include "tools/agile_args.hpp"
#include "tools/articles_args.hpp"
#include "tools/comments_args.hpp"
#include "tools/issues_args.hpp"
#include "tools/projects_args.hpp"
#include "tools/users_args.hpp"
#include "tools/work_items_args.hpp"

namespace quorlan_mcp::server {

// Reads execution.taskSupport. A missing record, a non-object, a missing or non-string key, or any
// value other than optional and required all give "forbidden"; e.g. {"taskSupport":"maybe"} gives
// "forbidden". Each returned view points at a string literal, never into the JSON.
std::string_view Tool::task_support() const {
  if (!execution || !execution->is_object()) return "forbidden";
  auto found = execution->find("taskSupport");
  // is_string is checked first, so the reference read below always sees a string.
  if (found == execution->end() || !found->is_string()) return "forbidden";
  const auto& support = found->get_ref<const std::string&>();
  if (support == "optional") return "optional";
  if (support == "required") return "required";
  return "forbidden";
}

json::Value Tool::to_json() const {
  // Keys are written as name, description and inputSchema, then execution when it is set.
  json::Value out = json::Value::object();
  out["name"] = name;
  out["description"] = description;
  // A tool without a schema still gets an empty object, so inputSchema is always present in the
  // listed record.
  out["inputSchema"] = input_schema ? *input_schema : json::Value::object();
  if (execution) out["execution"] = *execution;
  return out;
}

void ToolRegistry::add(Tool tool, ToolHandler::RouteCall route) {
  const std::string_view name = tool.name;
  // insert_or_assign replaces an entry of the same name, so re-adding a name keeps only the last
  // tool and route; each entry gets its own ToolHandler built from the route, shared as const.
  entries.insert_or_assign(name, ToolEntry{std::move(tool), std::make_shared<const ToolHandler>(route)});
}

const ToolEntry* ToolRegistry::find(std::string_view name) const {
  // A disabled name is reported as absent even when it has an entry, exactly as if it had never
  // been added.
  if (disabled.contains(name)) return nullptr;
  auto found = entries.find(name);
  // The pointer is to the entry inside the map, not a copy, so it lives as long as the registry
  // holds that name.
  return found == entries.end() ? nullptr : &found->second;
}

// Copies each enabled Tool in the map's iteration order; reserve counts all entries, disabled ones
// included.
std::vector<Tool> ToolRegistry::tools() const {
  std::vector<Tool> out;
  out.reserve(entries.size());
  for (const auto& [name, entry] : entries)
    if (!disabled.contains(name)) out.push_back(entry.tool);
  return out;
}

namespace {

namespace t = tools;

// One row of the tool table.
struct ToolRow {
  // Becomes both the Tool's name and its registry key when the row is added.
  std::string_view name;
  // A function rather than a schema, so the table stays constexpr; each input_schema<T> builds its
  // schema on its first call and returns the same shared object afterwards.
  SharedSchema (*schema)();
  // The per-tool route function that ToolRegistry::add wraps in a ToolHandler.
  ToolHandler::RouteCall route;
  // Sent to clients in tools/list as the tool's description.
  std::string_view description;
};

// The tools in registration order.
constexpr ToolRow kToolTable[] = {
    {"search_issues", &input_schema<t::issues::SearchIssuesArgs>, &search_issues_route_call,
     "Search issues with a Quorlan query (e.g. `project: PROJ State: Open #Unresolved`). `top` limits the "
     "count, `skip` offsets for paging. Returns id, summary, custom fields, assignee, and sprints."},
    {"get_issue", &input_schema<t::issues::GetIssueArgs>, &get_issue_route_call,
     "Get a single issue by its readable ID (e.g. `PROJ-123`) or database ID, including description, custom "
     "fields, comments, work items, sprints, and links."},
    {"create_issue", &input_schema<t::issues::CreateIssueArgs>, &create_issue_route_call,
     "Create a new issue. Requires the project short name and a summary; description, issue type, and "
     "assignee are optional."},
    {"update_issue", &input_schema<t::issues::UpdateIssueArgs>, &update_issue_route_call,
     "Update an existing issue's summary and/or description."},
    {"delete_issue", &input_schema<t::issues::DeleteIssueArgs>, &delete_issue_route_call,
     "Delete an issue by its ID."},
    {"apply_command", &input_schema<t::issues::ApplyCommandArgs>, &apply_command_route_call,
     "Apply a Quorlan command to an issue (e.g. `State Fixed`, `Assignee me`, `tag regression`, `Priority "
     "Critical`). General-purpose way to change fields, tags, and links via the command language."},
    {"get_issue_activities", &input_schema<t::issues::ActivitiesArgs>, &get_issue_activities_route_call,
     "Get the change history (activity stream) of an issue."},
    {"list_issue_custom_fields", &input_schema<t::issues::IssueIdArgs>, &list_issue_custom_fields_route_call,
     "List the custom fields and their current values on an issue."},
    {"list_issue_attachments", &input_schema<t::issues::IssueIdArgs>, &list_issue_attachments_route_call,
     "List the file attachments on an issue."},
    {"add_issue_attachment", &input_schema<t::issues::AddAttachmentArgs>, &add_issue_attachment_route_call,
     "Upload a file as an attachment on an issue, e.g. a screenshot or log. Provide exactly one of "
     "`file_path` (a local path) or `content` (base64 bytes, with `filename`). Quorlan infers the MIME type "
     "from the file name's extension. Returns the created attachment(s) with id, name, url, size, and "
     "mimeType."},
    {"get_issue_attachment", &input_schema<t::issues::AttachmentIdArgs>, &get_issue_attachment_route_call,
     "Download an issue attachment by id (use `list_issue_attachments` to find the id). Returns the "
     "attachment's metadata plus its bytes as base64 in `content_base64`."},
    {"delete_issue_attachment", &input_schema<t::issues::AttachmentIdArgs>,
     &delete_issue_attachment_route_call, "Delete an attachment from an issue by id."},
    {"list_link_types", &input_schema<t::issues::NoArgs>, &list_link_types_route_call,
     "List the issue link types configured on the instance (e.g. Relates, Depends on), including the "
     "command-language verbs."},
    {"list_comments", &input_schema<t::comments::ListCommentsArgs>, &list_comments_route_call,
     "List comments on an issue, including author and timestamps."},
    {"add_comment", &input_schema<t::comments::AddCommentArgs>, &add_comment_route_call,
     "Add a comment to an issue."},
    {"list_work_items", &input_schema<t::work_items::ListWorkItemsArgs>, &list_work_items_route_call,
     "List time-tracking work items logged against an issue."},
    {"add_work_item", &input_schema<t::work_items::AddWorkItemArgs>, &add_work_item_route_call,
     "Log a time-tracking work item against an issue. Requires the issue ID, a positive duration in "
     "minutes, and a description."},
    {"delete_work_item", &input_schema<t::work_items::DeleteWorkItemArgs>, &delete_work_item_route_call,
     "Delete a work item from an issue by its ID."},
    {"list_projects", &input_schema<t::projects::NoArgs>, &list_projects_route_call,
     "List all projects, including short name, name, description, archived status, and leader."},
    {"get_project", &input_schema<t::projects::ProjectRefArgs>, &get_project_route_call,
     "Get a single project by its short name."},
    {"list_project_states", &input_schema<t::projects::ProjectRefArgs>, &list_project_states_route_call,
     "List the valid State values for a project's State custom field."},
    {"list_project_vcs_processors", &input_schema<t::projects::ProjectRefArgs>,
     &list_project_vcs_processors_route_call, "List the VCS integration processors configured on a project."},
    {"list_articles", &input_schema<t::articles::ListArticlesArgs>, &list_articles_route_call,
     "List knowledge base articles, optionally filtered by project short name and/or a search query."},
    {"get_article", &input_schema<t::articles::ArticleIdArgs>, &get_article_route_call,
     "Get a single knowledge base article by ID, including its content."},
    {"create_article", &input_schema<t::articles::CreateArticleArgs>, &create_article_route_call,
     "Create a new knowledge base article. Requires the project short name and a summary; content and a "
     "parent article ID are optional."},
    {"update_article", &input_schema<t::articles::UpdateArticleArgs>, &update_article_route_call,
     "Update an existing article's summary and/or content."},
    {"delete_article", &input_schema<t::articles::ArticleIdArgs>, &delete_article_route_call,
     "Delete a knowledge base article by ID."},
    {"list_boards", &input_schema<t::agile::NoArgs>, &list_boards_route_call,
     "List agile boards (id and name)."},
    {"list_sprints", &input_schema<t::agile::ListSprintsArgs>, &list_sprints_route_call,
     "List the sprints on an agile board by board name."},
    {"set_issue_sprint", &input_schema<t::agile::SetSprintArgs>, &set_issue_sprint_route_call,
     "Assign an issue to a sprint on an agile board (both identified by name)."},
    {"get_current_user", &input_schema<t::users::NoArgs>, &get_current_user_route_call,
     "Get the current authenticated user."},
    {"list_users", &input_schema<t::users::ListUsersArgs>, &list_users_route_call,
     "List users, optionally filtered by a query string matching login, full name, or email."},
    {"get_user", &input_schema<t::users::GetUserArgs>, &get_user_route_call, "Get a single user by login."},
};

}  // namespace

// Each call builds a new registry. Rows are added with std::nullopt as their execution record, so
// task_support gives "forbidden" for every tool added here. Calling each row's schema getter
// builds that argument type's schema on first use.
ToolRegistry Server::tool_registry() const {
  ToolRegistry registry;
  for (const ToolRow& row : kToolTable)
    registry.add(Tool{row.name, row.description, row.schema(), std::nullopt}, row.route);
  return registry;
}

}  // namespace quorlan_mcp::server
