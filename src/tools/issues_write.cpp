// The issue writing tools: create, update, delete, and tracker commands.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.hpp"
#include "quorlan-client/api.hpp"
#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"
#include "tools/frame.hpp"
#include "tools/issues.hpp"

namespace quorlan_mcp::tools::issues {

namespace qc = quorlan_client;

namespace {

std::string issue_path(std::string_view issue_id) { return "/api/issues/" + qc::percent_encode_unreserved(issue_id); }

std::string with_write_fields(std::string path) {
  path += "?fields=";
  path += qc::kIssueWriteFields;
  return path;
}

// A single-value custom field as the create body carries it.
json::Value single_field(std::string_view name, std::string_view type, std::string_view value_key,
                         std::string_view value) {
  json::Value inner = json::Value::object();
  inner[std::string(value_key)] = std::string(value);
  json::Value field = json::Value::object();
  field["name"] = std::string(name);
  field["$type"] = std::string(type);
  field["value"] = std::move(inner);
  return field;
}

json::Value create_body(const CreateIssueArgs& args, std::string project_id) {
  json::Value project = json::Value::object();
  project["id"] = std::move(project_id);
  json::Value body = json::Value::object();
  body["project"] = std::move(project);
  body["summary"] = args.summary;
  if (args.description && !args.description->empty()) body["description"] = *args.description;

  json::Value fields = json::Value::array();
  const std::string_view type = args.issue_type ? common::trim_unicode_whitespace(*args.issue_type) : "";
  if (!type.empty()) fields.push_back(single_field("Type", "SingleEnumIssueCustomField", "name", type));
  const std::string_view assignee = args.assignee ? common::trim_unicode_whitespace(*args.assignee) : "";
  if (!assignee.empty())
    fields.push_back(single_field("Assignee", "SingleUserIssueCustomField", "login", assignee));
  if (!fields.empty()) body["customFields"] = std::move(fields);
  return body;
}

json::Value update_body(const UpdateIssueArgs& args) {
  json::Value body = json::Value::object();
  if (args.summary) body["summary"] = *args.summary;
  if (args.description) body["description"] = *args.description;
  return body;
}

}  // namespace

McpResult<std::string> create_issue(const quorlan_client::Client& client, CreateIssueArgs args) {
  if (common::is_blank(args.summary)) return std::unexpected(McpError::internal("summary is required"));
  if (common::is_blank(args.project_short_name))
    return std::unexpected(McpError::internal("project short name is required"));

  auto project_id = qc::resolve_project(client, args.project_short_name);
  if (!project_id) return std::unexpected(api_error(project_id.error()));

  const auto body = create_body(args, std::move(*project_id));
  auto issue = client.post_json<qc::Issue>(with_write_fields("/api/issues"), body);
  if (!issue) return std::unexpected(api_error(qc::ApiError(std::move(issue.error()))));
  return to_pretty_json(*issue);
}

McpResult<std::string> update_issue(const quorlan_client::Client& client, UpdateIssueArgs args) {
  auto issue = client.post_json<qc::Issue>(with_write_fields(issue_path(args.issue_id)), update_body(args));
  if (!issue) return std::unexpected(api_error(qc::ApiError(std::move(issue.error()))));
  return to_pretty_json(*issue);
}

McpResult<std::string> delete_issue(const quorlan_client::Client& client, DeleteIssueArgs args) {
  auto deleted = client.delete_(issue_path(args.issue_id));
  if (!deleted) return std::unexpected(api_error(qc::ApiError(std::move(deleted.error()))));
  return to_pretty_json(ok_object({{"deleted_issue_id", args.issue_id}}));
}

McpResult<std::string> apply_command(const quorlan_client::Client& client, ApplyCommandArgs args) {
  const std::array<std::string, 1> issue_ids{args.issue_id};
  auto applied = qc::apply_command(client, args.command, issue_ids);
  if (!applied) return std::unexpected(api_error(applied.error()));
  return to_pretty_json(ok_object({{"issue_id", args.issue_id}, {"command", args.command}}));
}

}  // namespace quorlan_mcp::tools::issues
