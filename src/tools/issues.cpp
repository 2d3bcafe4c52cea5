// The issue reading tools: search, one issue with everything around it, and the raw
// custom fields of one issue.
#include "tools/issues.hpp"

#include <expected>
#include <optional>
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

// Whether the server had no memory for the tracker's answer.
bool out_of_memory(const qc::ApiError& error) {
  const auto* failed = error.as<qc::ApiError::Client>();
  return failed != nullptr && failed->error.as<qc::ClientError::Busy>() != nullptr;
}

// Replaces the issue's sprints with its own list; a failure is logged and the issue
// keeps what it had, but for want of memory: that error is returned, since the issue
// would read as one without sprints. `issue` stays alive until the task ends.
common::Task<std::optional<qc::ApiError>> complete_sprints(const qc::Client& client, qc::Issue& issue) {
  auto sprints = co_await qc::list_issue_sprints(client, issue.id_readable);
  if (sprints) {
    issue.sprints = std::move(*sprints);
    co_return std::nullopt;
  }
  if (out_of_memory(sprints.error())) co_return std::move(sprints.error());
  QN_WARN("quorlan_client::api", "could not fetch sprints for issue; continuing",
          {"issue", issue.id_readable}, {"error", sprints.error().to_string()});
  co_return std::nullopt;
}

}  // namespace

ToolTask search_issues(const quorlan_client::Client& client, SearchIssuesArgs args) {
  auto issues = co_await qc::search_issues(client, args.query, args.top, args.skip);
  if (!issues) co_return std::unexpected(api_error(issues.error()));
  for (auto& issue : *issues) {
    const std::optional<qc::ApiError> failed = co_await complete_sprints(client, issue);
    if (failed) co_return std::unexpected(api_error(*failed));
  }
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
