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

// Moves every argument into the client's NewIssue, then hands the client's answer, success or
// error, to render for the tool's output.
ToolTask create_issue(const quorlan_client::Client& client, CreateIssueArgs args) {
  const qc::NewIssue issue{
      .project_short_name = std::move(args.project_short_name),
      .summary = std::move(args.summary),
      .description = std::move(args.description),
      .issue_type = std::move(args.issue_type),
      .assignee = std::move(args.assignee),
  };
  co_return render(co_await qc::create_issue(client, issue));
}

ToolTask update_issue(const quorlan_client::Client& client, UpdateIssueArgs args) {
  // Both optionals are passed as they came, and render turns the client's answer or error into the
  // output.
  co_return render(co_await qc::update_issue(client, args.issue_id, args.summary, args.description));
}

ToolTask delete_issue(const quorlan_client::Client& client, DeleteIssueArgs args) {
  auto deleted = co_await qc::delete_issue(client, args.issue_id);
  if (!deleted) co_return std::unexpected(api_error(deleted.error()));
  // A successful delete answers with an ok object echoing the ID rather than anything from the
  // tracker's reply.
  co_return to_pretty_json(ok_object({{"deleted_issue_id", args.issue_id}}));
}

ToolTask apply_command(const quorlan_client::Client& client, ApplyCommandArgs args) {
  // The client call takes a list of issue IDs; this tool sends exactly one.
  const std::array<std::string, 1> issue_ids{args.issue_id};
  auto applied = co_await qc::apply_command(client, args.command, issue_ids);
  if (!applied) co_return std::unexpected(api_error(applied.error()));
  // Both inputs are echoed back, so the caller sees which command went to which issue.
  co_return to_pretty_json(ok_object({{"issue_id", args.issue_id}, {"command", args.command}}));
}

}  // namespace quorlan_mcp::tools::issues
