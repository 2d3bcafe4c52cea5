#pragma once
// The issue tools. Each handler is a coroutine: it gets the caller's tracker
// client and its argument record, and yields the tool's output text (pretty JSON)
// or the error answer.
#include <string_view>

#include "mcp/call_context.hpp"
#include "tools/issues_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::issues {

ToolTask search_issues(const quorlan_client::Client& client, SearchIssuesArgs args);
ToolTask get_issue(const quorlan_client::Client& client, GetIssueArgs args);
ToolTask create_issue(const quorlan_client::Client& client, CreateIssueArgs args);
ToolTask update_issue(const quorlan_client::Client& client, UpdateIssueArgs args);
ToolTask delete_issue(const quorlan_client::Client& client, DeleteIssueArgs args);
ToolTask apply_command(const quorlan_client::Client& client, ApplyCommandArgs args);
ToolTask get_issue_activities(const quorlan_client::Client& client, ActivitiesArgs args);
ToolTask list_issue_custom_fields(const quorlan_client::Client& client, IssueIdArgs args);
ToolTask list_issue_attachments(const quorlan_client::Client& client, IssueIdArgs args);
// The error text (-32603) of an attachment call the payload budget has no room for.
inline constexpr std::string_view kPayloadBusyText =
    "the server is busy: not enough memory is free for large payloads; try again shortly";

// The handlers that read the call's context: its caller, its cancellation and the
// payload budget.
ToolTask add_issue_attachment(const quorlan_client::Client& client, AddAttachmentArgs args,
                              const mcp::CallContext& context);
ToolTask get_issue_attachment(const quorlan_client::Client& client, AttachmentIdArgs args,
                              const mcp::CallContext& context);
ToolTask delete_issue_attachment(const quorlan_client::Client& client, AttachmentIdArgs args);
ToolTask list_link_types(const quorlan_client::Client& client, NoArgs args);

}  // namespace quorlan_mcp::tools::issues
