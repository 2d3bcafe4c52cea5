// The issue reading tools: search, one issue with everything around it, and the raw
// custom fields of one issue.
#include "tools/issues.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "quorlan-client/api.hpp"
#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"
#include "tools/frame.hpp"

namespace quorlan_mcp::tools::issues {

namespace qc = quorlan_client;

namespace {

std::string search_path(const SearchIssuesArgs& args) {
  std::string path = "/api/issues?fields=";
  path += qc::kIssueSearchFields;
  path += "&query=";
  path += qc::percent_encode_unreserved(args.query.value_or(std::string()));
  if (args.top) path += "&$top=" + std::to_string(*args.top);
  if (args.skip) path += "&$skip=" + std::to_string(*args.skip);
  return path;
}

// Replaces the issue's sprints with its own list; a failure is logged and the issue
// keeps what it had.
void complete_sprints(const qc::Client& client, qc::Issue& issue) {
  const std::string path = "/api/issues/" + qc::percent_encode_unreserved(issue.id_readable) +
                           "/sprints?fields=" + std::string(qc::kSprintShortFields);
  auto sprints = client.get_json<std::vector<qc::Sprint>>(path);
  if (sprints) {
    issue.sprints = std::move(*sprints);
    return;
  }
  QN_WARN("quorlan_client::api", "could not fetch sprints for issue; continuing",
          {"issue", issue.id_readable}, {"error", sprints.error().to_string()});
}

}  // namespace

McpResult<std::string> search_issues(const quorlan_client::Client& client, SearchIssuesArgs args) {
  auto issues = client.get_json<std::vector<qc::Issue>>(search_path(args));
  if (!issues) return std::unexpected(api_error(qc::ApiError(std::move(issues.error()))));
  for (auto& issue : *issues) complete_sprints(client, issue);
  return to_pretty_json(*issues);
}

McpResult<std::string> get_issue(const quorlan_client::Client& client, GetIssueArgs args) {
  auto bundle = qc::get_issue_bundle(client, args.issue_id);
  if (!bundle) return std::unexpected(api_error(bundle.error()));
  return to_pretty_json(qc::serialize_bundle(*bundle));
}

McpResult<std::string> list_issue_custom_fields(const quorlan_client::Client& client, IssueIdArgs args) {
  const std::string path = "/api/issues/" + qc::percent_encode_unreserved(args.issue_id) +
                           "?fields=" + std::string(qc::kCustomFieldsOnlyFields);
  auto answer = client.get_json<qc::CustomFieldsOnly>(path);
  if (!answer) return std::unexpected(api_error(qc::ApiError(std::move(answer.error()))));
  return to_pretty_json(answer->custom_fields);
}

}  // namespace quorlan_mcp::tools::issues
