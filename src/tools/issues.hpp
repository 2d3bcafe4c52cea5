#pragma once
// The issue tools. Each handler is a plain synchronous function: it gets the caller's
// tracker client and its argument record, and yields the tool's output text (pretty
// JSON) or the error answer.
#include <string>

#include "mcp/call_context.hpp"
#include "mcp/error.hpp"
#include "tools/issues_args.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::issues {

mcp::McpResult<std::string> search_issues(const quorlan_client::Client& client, SearchIssuesArgs args);
mcp::McpResult<std::string> get_issue(const quorlan_client::Client& client, GetIssueArgs args);
mcp::McpResult<std::string> create_issue(const quorlan_client::Client& client, CreateIssueArgs args);
mcp::McpResult<std::string> update_issue(const quorlan_client::Client& client, UpdateIssueArgs args);
mcp::McpResult<std::string> delete_issue(const quorlan_client::Client& client, DeleteIssueArgs args);
mcp::McpResult<std::string> apply_command(const quorlan_client::Client& client, ApplyCommandArgs args);
mcp::McpResult<std::string> get_issue_activities(const quorlan_client::Client& client, ActivitiesArgs args);
mcp::McpResult<std::string> list_issue_custom_fields(const quorlan_client::Client& client, IssueIdArgs args);
mcp::McpResult<std::string> list_issue_attachments(const quorlan_client::Client& client, IssueIdArgs args);
// The only handler that reads the call's context: its caller and its cancellation.
mcp::McpResult<std::string> add_issue_attachment(const quorlan_client::Client& client, AddAttachmentArgs args,
                                                 const mcp::CallContext& context);
mcp::McpResult<std::string> get_issue_attachment(const quorlan_client::Client& client, AttachmentIdArgs args);
mcp::McpResult<std::string> delete_issue_attachment(const quorlan_client::Client& client, AttachmentIdArgs args);
mcp::McpResult<std::string> list_link_types(const quorlan_client::Client& client, NoArgs args);

}  // namespace quorlan_mcp::tools::issues
