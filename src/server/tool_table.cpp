/*
 * Builds the process-wide tool table from a constexpr list of rows. Each row pairs a name and a
 * description with a handler, and the handler's signature gives both the input schema and the
 * route. The constructor turns the rows into entries, sorts them by name and renders the
 * tools/list answer once, so every later listing reuses that JSON. find depends on that sort and
 * does a binary search. instance builds the table lazily on first use; after that it is only read.
 */
#include "server/tool_table.hpp"

#include <algorithm>

#include "server/tool_route.hpp"
#include "tools/agile.hpp"
#include "tools/articles.hpp"
#include "tools/comments.hpp"
#include "tools/issues.hpp"
#include "tools/projects.hpp"
#include "tools/users.hpp"
#include "tools/work_items.hpp"

namespace quorlan_mcp::server {

namespace {

namespace t = tools;

// One row of the tool table.
struct ToolRow {
  std::string_view name;
  std::string_view description;
  // The schema is a function, not a value, so each schema is built when the table is constructed
  // rather than at compile time.
  SharedSchema (*schema)();
  ToolRoute route;
};

// ArgsOf reads the argument type from the handler's signature, so the listed schema and the
// route's reader always use the same type.
template <auto handler>
constexpr ToolRow row(std::string_view name, std::string_view description) {
  // Taking &route<handler> instantiates the route coroutine for this handler. HandlerTraits covers
  // two signatures only, so a handler shaped any other way fails to compile here.
  return {name, description, &input_schema<ArgsOf<handler>>, &route<handler>};
}

// The tools; tools/list gives them in byte order of their names.
constexpr ToolRow kToolRows[] = {
    row<&t::issues::search_issues>("search_issues",
        "Search issues with a Quorlan query (e.g. `project: PROJ State: Open #Unresolved`). `top` limits the "
        "count, `skip` offsets for paging. Returns id, summary, custom fields, assignee, and sprints."),
    row<&t::issues::get_issue>("get_issue",
        "Get a single issue by its readable ID (e.g. `PROJ-123`) or database ID, including description, custom "
        "fields, comments, work items, sprints, and links."),
    row<&t::issues::create_issue>("create_issue",
        "Create a new issue. Requires the project short name and a summary; description, issue type, and "
        "assignee are optional."),
    row<&t::issues::update_issue>("update_issue",
        "Update an existing issue's summary and/or description."),
    row<&t::issues::delete_issue>("delete_issue",
        "Delete an issue by its ID."),
    row<&t::issues::apply_command>("apply_command",
        "Apply a Quorlan command to an issue (e.g. `State Fixed`, `Assignee me`, `tag regression`, `Priority "
        "Critical`). General-purpose way to change fields, tags, and links via the command language."),
    row<&t::issues::get_issue_activities>("get_issue_activities",
        "Get the change history (activity stream) of an issue."),
    row<&t::issues::list_issue_custom_fields>("list_issue_custom_fields",
        "List the custom fields and their current values on an issue."),
    row<&t::issues::list_issue_attachments>("list_issue_attachments",
        "List the file attachments on an issue."),
    row<&t::issues::add_issue_attachment>("add_issue_attachment",
        "Upload a file as an attachment on an issue, e.g. a screenshot or log. Provide exactly one of "
        "`file_path` (a local path) or `content` (base64 bytes, with `filename`). Quorlan infers the MIME type "
        "from the file name's extension. Returns the created attachment(s) with id, name, url, size, and "
        "mimeType."),
    row<&t::issues::get_issue_attachment>("get_issue_attachment",
        "Download an issue attachment by id (use `list_issue_attachments` to find the id). Returns the "
        "attachment's metadata plus its bytes as base64 in `content_base64`."),
    row<&t::issues::delete_issue_attachment>("delete_issue_attachment",
        "Delete an attachment from an issue by id."),
    row<&t::issues::list_link_types>("list_link_types",
        "List the issue link types configured on the instance (e.g. Relates, Depends on), including the "
        "command-language verbs."),
    row<&t::comments::list_comments>("list_comments",
        "List comments on an issue, including author and timestamps."),
    row<&t::comments::add_comment>("add_comment",
        "Add a comment to an issue."),
    row<&t::work_items::list_work_items>("list_work_items",
        "List time-tracking work items logged against an issue."),
    row<&t::work_items::add_work_item>("add_work_item",
        "Log a time-tracking work item against an issue. Requires the issue ID, a positive duration in "
        "minutes, and a description."),
    row<&t::work_items::delete_work_item>("delete_work_item",
        "Delete a work item from an issue by its ID."),
    row<&t::projects::list_projects>("list_projects",
        "List all projects, including short name, name, description, archived status, and leader."),
    row<&t::projects::get_project>("get_project",
        "Get a single project by its short name."),
    row<&t::projects::list_project_states>("list_project_states",
        "List the valid State values for a project's State custom field."),
    row<&t::projects::list_project_vcs_processors>("list_project_vcs_processors",
        "List the VCS integration processors configured on a project."),
    row<&t::articles::list_articles>("list_articles",
        "List knowledge base articles, optionally filtered by project short name and/or a search query."),
    row<&t::articles::get_article>("get_article",
        "Get a single knowledge base article by ID, including its content."),
    row<&t::articles::create_article>("create_article",
        "Create a new knowledge base article. Requires the project short name and a summary; content and a "
        "parent article ID are optional."),
    row<&t::articles::update_article>("update_article",
        "Update an existing article's summary and/or content."),
    row<&t::articles::delete_article>("delete_article",
        "Delete a knowledge base article by ID."),
    row<&t::agile::list_boards>("list_boards",
        "List agile boards (id and name)."),
    row<&t::agile::list_sprints>("list_sprints",
        "List the sprints on an agile board by board name."),
    row<&t::agile::set_issue_sprint>("set_issue_sprint",
        "Assign an issue to a sprint on an agile board (both identified by name)."),
    row<&t::users::get_current_user>("get_current_user",
        "Get the current authenticated user."),
    row<&t::users::list_users>("list_users",
        "List users, optionally filtered by a query string matching login, full name, or email."),
    row<&t::users::get_user>("get_user",
        "Get a single user by login."),
};

}  // namespace

// Anything other than an object with a string taskSupport of "optional" or "required" gives
// "forbidden", and that includes an unrecognised string.
std::string_view Tool::task_support() const {
  if (!execution || !execution->is_object()) return "forbidden";
  auto found = execution->find("taskSupport");
  if (found == execution->end() || !found->is_string()) return "forbidden";
  const auto& support = found->get_ref<const std::string&>();
  if (support == "optional") return "optional";
  if (support == "required") return "required";
  return "forbidden";
}

json::Value Tool::to_json() const {
  json::Value out = json::Value::object();
  out["name"] = name;
  out["description"] = description;
  // A null schema pointer is listed as an empty object, never as null.
  out["inputSchema"] = input_schema ? *input_schema : json::Value::object();
  if (execution) out["execution"] = *execution;
  return out;
}

// The function-local static is built on the first call, and the language guarantees a single
// construction even when first calls race.
const ToolTable& ToolTable::instance() {
  static const ToolTable table;
  return table;
}

ToolTable::ToolTable() {
  entries_.reserve(std::size(kToolRows));
  // execution is left empty for every row, so every tool reports task support "forbidden".
  for (const ToolRow& r : kToolRows)
    entries_.push_back(ToolEntry{Tool{r.name, r.description, r.schema(), std::nullopt}, r.route});
  // Sorting compares names byte for byte, so for example "add_comment" comes before
  // "add_issue_attachment". find's lower_bound needs this order, and tools/list shows it.
  std::ranges::sort(entries_, {}, [](const ToolEntry& entry) { return entry.tool.name; });

  // The listing is rendered after the sort so that it follows name order, and it is not rebuilt
  // for each request.
  json::Value list = json::Value::array();
  for (const ToolEntry& entry : entries_) list.push_back(entry.tool.to_json());
  list_result_ = json::Value::object();
  list_result_["tools"] = std::move(list);
}

const ToolEntry* ToolTable::find(std::string_view name) const {
  // lower_bound returns the first entry whose name is not below the one asked for. The equality
  // check then turns a near miss into null: "get_use" lands on "get_user" and is rejected.
  auto found = std::ranges::lower_bound(entries_, name, {}, [](const ToolEntry& entry) { return entry.tool.name; });
  return found != entries_.end() && found->tool.name == name ? &*found : nullptr;
}

}  // namespace quorlan_mcp::server
