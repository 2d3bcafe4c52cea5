// The issue reading tools: search, one issue with everything around it, and the raw
// custom fields of one issue.
#include "tools/issues.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "quorlan-client/api_bundle.hpp"
#include "quorlan-client/api_issues.hpp"
#include "quorlan-client/model.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::issues {

namespace qc = quorlan_client;

namespace {

// Replaces the issue's sprints with its own list; a failure is logged and the issue
// keeps what it had. `issue` stays alive until the task ends.
common::Task<void> complete_sprints(const qc::Client& client, qc::Issue& issue) {
  auto sprints = co_await qc::list_issue_sprints(client, issue.id_readable);
  if (sprints) {
    issue.sprints = std::move(*sprints);
    co_return;
  }
  QN_WARN("quorlan_client::api", "could not fetch sprints for issue; continuing",
          {"issue", issue.id_readable}, {"error", sprints.error().to_string()});
}

}  // namespace

ToolTask search_issues(const quorlan_client::Client& client, SearchIssuesArgs args) {
  auto issues = co_await qc::search_issues(client, args.query, args.top, args.skip);
  if (!issues) co_return std::unexpected(api_error(issues.error()));
  for (auto& issue : *issues) co_await complete_sprints(client, issue);
  co_return print_result(std::move(*issues));
}

ToolTask get_issue(const quorlan_client::Client& client, GetIssueArgs args) {
  auto bundle = co_await qc::get_issue_bundle(client, args.issue_id);
  if (!bundle) co_return std::unexpected(api_error(bundle.error()));
  // The record itself: a large one becomes a value only where it is printed, off the loop.
  co_return print_result(std::move(*bundle));
}

ToolTask list_issue_custom_fields(const quorlan_client::Client& client, IssueIdArgs args) {
  auto answer = co_await qc::get_issue_custom_fields(client, args.issue_id);
  if (!answer) co_return std::unexpected(api_error(answer.error()));
  co_return print_result(std::move(answer->custom_fields));
}

}  // namespace quorlan_mcp::tools::issues
