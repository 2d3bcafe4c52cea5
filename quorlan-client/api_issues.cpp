// Issues: search, sprints, custom fields, history, create, update, delete, commands.
#include "quorlan-client/api_issues.hpp"

#include <utility>

#include "common/text.hpp"
#include "quorlan-client/api_projects.hpp"

namespace quorlan_client {

namespace {

using quorlan_mcp::common::trim_unicode_whitespace;

// Every issue request below starts from this path, with the id passed through
// percent_encode_unreserved before it follows "/api/issues/".
std::string issue_path(std::string_view issue_id) { return "/api/issues/" + percent_encode_unreserved(issue_id); }

// Appends the query with "?", so the path given must not carry a query yet; create and update both
// ask for the kIssueWriteFields projection of the issue they answer with.
std::string with_write_fields(std::string path) {
  return std::move(path) + "?fields=" + std::string(kIssueWriteFields);
}

// A single-value custom field as the create body carries it.
json::Value single_field(std::string_view name, std::string_view type, std::string_view value_key,
                         std::string_view value) {
  // The field is built as {"name": name, "$type": type, "value": {value_key: value}}; for a type
  // of "Bug" that is {"name": "Type", "$type": "SingleEnumIssueCustomField", "value": {"name":
  // "Bug"}}.
  json::Value inner = json::Value::object();
  inner[std::string(value_key)] = std::string(value);
  json::Value field = json::Value::object();
  field["name"] = std::string(name);
  field["$type"] = std::string(type);
  field["value"] = std::move(inner);
  return field;
}

// The project is referred to by its id alone, which resolve_project has already found; the id is
// taken by value and moved into the body.
json::Value create_body(const NewIssue& issue, std::string project_id) {
  json::Value project = json::Value::object();
  project["id"] = std::move(project_id);
  json::Value body = json::Value::object();
  body["project"] = std::move(project);
  body["summary"] = issue.summary;
  // An absent description and an empty one are treated alike: the member is left out, so an empty
  // string is never sent.
  if (issue.description && !issue.description->empty()) body["description"] = *issue.description;

  json::Value fields = json::Value::array();
  // The trimmed text is a view into `issue`, which outlives the body; absent, empty or
  // all-whitespace input leaves it empty, and then no Type field is added.
  const std::string_view type = issue.issue_type ? trim_unicode_whitespace(*issue.issue_type) : "";
  if (!type.empty()) fields.push_back(single_field("Type", "SingleEnumIssueCustomField", "name", type));
  const std::string_view assignee = issue.assignee ? trim_unicode_whitespace(*issue.assignee) : "";
  if (!assignee.empty()) fields.push_back(single_field("Assignee", "SingleUserIssueCustomField", "login", assignee));
  // customFields appears only when Type or Assignee survived trimming; otherwise the body has just
  // project, summary and perhaps description.
  if (!fields.empty()) body["customFields"] = std::move(fields);
  return body;
}

// Turns a client result with no value into an ApiResult, wrapping any client error in an ApiError.
ApiResult<void> done(ClientResult<void>&& sent) {
  if (!sent) return std::unexpected(ApiError(std::move(sent.error())));
  return {};
}

}  // namespace

Task<ApiResult<std::vector<Issue>>> search_issues(const Client& client, const std::optional<std::string>& query,
                                                  std::optional<std::uint32_t> top, std::optional<std::uint32_t> skip) {
  // The query member is always present, so an absent query is sent as "&query=" with nothing after
  // it.
  std::string path = "/api/issues?fields=" + std::string(kIssueSearchFields) +
                     "&query=" + percent_encode_unreserved(query.value_or(std::string()));
  // With top 20 and skip 40 the path ends "&$top=20&$skip=40"; either one is left out when it is
  // not given.
  if (top) path += "&$top=" + std::to_string(*top);
  if (skip) path += "&$skip=" + std::to_string(*skip);
  co_return to_api_result(co_await client.get_json<std::vector<Issue>>(path));
}

Task<ApiResult<std::vector<Sprint>>> list_issue_sprints(const Client& client, std::string_view issue_id) {
  const std::string path = issue_path(issue_id) + "/sprints?fields=" + std::string(kSprintShortFields);
  co_return to_api_result(co_await client.get_json<std::vector<Sprint>>(path));
}

Task<ApiResult<CustomFieldsOnly>> get_issue_custom_fields(const Client& client, std::string_view issue_id) {
  const std::string path = issue_path(issue_id) + "?fields=" + std::string(kCustomFieldsOnlyFields);
  co_return to_api_result(co_await client.get_json<CustomFieldsOnly>(path));
}

Task<ApiResult<std::vector<Activity>>> list_issue_activities(const Client& client, std::string_view issue_id,
                                                             std::size_t top, std::size_t skip) {
  // Unlike search_issues, both paging members are always sent, so a top of 0 is sent as "$top=0".
  const std::string path = issue_path(issue_id) + "/activities?fields=" + std::string(kActivityFields) +
                           "&$top=" + std::to_string(top) + "&$skip=" + std::to_string(skip);
  co_return to_api_result(co_await client.get_json<std::vector<Activity>>(path));
}

Task<ApiResult<Issue>> create_issue(const Client& client, const NewIssue& issue) {
  using quorlan_mcp::common::is_blank;
  // Both checks run before any request, so a blank summary costs no round trip even when the
  // project is also wrong.
  if (is_blank(issue.summary)) co_return std::unexpected(ApiError::message("summary is required"));
  if (is_blank(issue.project_short_name))
    co_return std::unexpected(ApiError::message("project short name is required"));

  // This reads the whole project list; its error is already an ApiError and is passed on
  // unchanged.
  auto project_id = co_await resolve_project(client, issue.project_short_name);
  if (!project_id) co_return std::unexpected(std::move(project_id.error()));
  co_return to_api_result(
      co_await client.post_json<Issue>(with_write_fields("/api/issues"), create_body(issue, *project_id)));
}

Task<ApiResult<Issue>> update_issue(const Client& client, std::string_view issue_id,
                                    const std::optional<std::string>& summary,
                                    const std::optional<std::string>& description) {
  // With neither member given, the empty object is still posted to the issue's path.
  json::Value body = json::Value::object();
  if (summary) body["summary"] = *summary;
  if (description) body["description"] = *description;
  co_return to_api_result(co_await client.post_json<Issue>(with_write_fields(issue_path(issue_id)), body));
}

Task<ApiResult<void>> delete_issue(const Client& client, std::string_view issue_id) {
  co_return done(co_await client.delete_(issue_path(issue_id)));
}

Task<ApiResult<void>> apply_command(const Client& client, std::string_view command,
                                    std::span<const std::string> issue_ids) {
  json::Value issues = json::Value::array();
  // Each issue is named by its readable id exactly as given, in the span's order; an empty span
  // still posts an empty "issues" array.
  for (const std::string& id : issue_ids) {
    json::Value entry = json::Value::object();
    entry["idReadable"] = id;
    issues.push_back(std::move(entry));
  }
  json::Value body = json::Value::object();
  body["query"] = std::string(command);
  body["issues"] = std::move(issues);
  // post_json_no_content leaves the answer unread, and done reduces the result to success or the
  // wrapped error.
  co_return done(co_await client.post_json_no_content("/api/commands", body));
}

}  // namespace quorlan_client
