#include "tools/issues.hpp"

#include <expected>

namespace quorlan_mcp::tools::issues {

server::McpResult<std::string> search_issues(const server::Server&, SearchIssuesArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> get_issue(const server::Server&, GetIssueArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> create_issue(const server::Server&, CreateIssueArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> update_issue(const server::Server&, UpdateIssueArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> delete_issue(const server::Server&, DeleteIssueArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> apply_command(const server::Server&, ApplyCommandArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> get_issue_activities(const server::Server&, ActivitiesArgs,
                                                    server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> list_issue_custom_fields(const server::Server&, IssueIdArgs,
                                                        server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::issues
