#pragma once
// The issue tools. Each handler is a plain synchronous function: it gets the server,
// its argument record and the call's context, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "server/call_context.hpp"
#include "server/mcp_error.hpp"
#include "tools/issues_args.hpp"

namespace quorlan_mcp::server {
class Server;
}

namespace quorlan_mcp::tools::issues {

server::McpResult<std::string> search_issues(const server::Server& server, SearchIssuesArgs args,
                                             server::CallContext context);
server::McpResult<std::string> get_issue(const server::Server& server, GetIssueArgs args,
                                         server::CallContext context);
server::McpResult<std::string> create_issue(const server::Server& server, CreateIssueArgs args,
                                            server::CallContext context);
server::McpResult<std::string> update_issue(const server::Server& server, UpdateIssueArgs args,
                                            server::CallContext context);
server::McpResult<std::string> delete_issue(const server::Server& server, DeleteIssueArgs args,
                                            server::CallContext context);
server::McpResult<std::string> apply_command(const server::Server& server, ApplyCommandArgs args,
                                             server::CallContext context);
server::McpResult<std::string> get_issue_activities(const server::Server& server, ActivitiesArgs args,
                                                    server::CallContext context);
server::McpResult<std::string> list_issue_custom_fields(const server::Server& server, IssueIdArgs args,
                                                        server::CallContext context);
server::McpResult<std::string> list_issue_attachments(const server::Server& server, IssueIdArgs args,
                                                      server::CallContext context);
server::McpResult<std::string> add_issue_attachment(const server::Server& server, AddAttachmentArgs args,
                                                    server::CallContext context);
server::McpResult<std::string> get_issue_attachment(const server::Server& server, AttachmentIdArgs args,
                                                    server::CallContext context);
server::McpResult<std::string> delete_issue_attachment(const server::Server& server, AttachmentIdArgs args,
                                                       server::CallContext context);
server::McpResult<std::string> list_link_types(const server::Server& server, NoArgs args,
                                               server::CallContext context);

}  // namespace quorlan_mcp::tools::issues
