// The issue writing tools: create, update, delete, and tracker commands.
#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quorlan-client/api_issues.hpp"
#include "tools/tool_result.hpp"
#include "tools/issues.hpp"

namespace quorlan_mcp::tools::issues {

namespace qc = quorlan_client;

McpResult<std::string> create_issue(const quorlan_client::Client& client, CreateIssueArgs args) {
  const qc::NewIssue issue{
      .project_short_name = std::move(args.project_short_name),
      .summary = std::move(args.summary),
      .description = std::move(args.description),
      .issue_type = std::move(args.issue_type),
      .assignee = std::move(args.assignee),
  };
  return render(qc::create_issue(client, issue));
}

McpResult<std::string> update_issue(const quorlan_client::Client& client, UpdateIssueArgs args) {
  return render(qc::update_issue(client, args.issue_id, args.summary, args.description));
}

McpResult<std::string> delete_issue(const quorlan_client::Client& client, DeleteIssueArgs args) {
  auto deleted = qc::delete_issue(client, args.issue_id);
  if (!deleted) return std::unexpected(api_error(deleted.error()));
  return to_pretty_json(ok_object({{"deleted_issue_id", args.issue_id}}));
}

McpResult<std::string> apply_command(const quorlan_client::Client& client, ApplyCommandArgs args) {
  const std::array<std::string, 1> issue_ids{args.issue_id};
  auto applied = qc::apply_command(client, args.command, issue_ids);
  if (!applied) return std::unexpected(api_error(applied.error()));
  return to_pretty_json(ok_object({{"issue_id", args.issue_id}, {"command", args.command}}));
}

}  // namespace quorlan_mcp::tools::issues
