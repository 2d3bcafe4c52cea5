// The attachment tools: list, upload, download and delete.
#include "tools/issues.hpp"

#include <expected>

namespace quorlan_mcp::tools::issues {

server::McpResult<std::string> list_issue_attachments(const server::Server&, IssueIdArgs,
                                                      server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> add_issue_attachment(const server::Server&, AddAttachmentArgs,
                                                    server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> get_issue_attachment(const server::Server&, AttachmentIdArgs,
                                                    server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> delete_issue_attachment(const server::Server&, AttachmentIdArgs,
                                                       server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::issues
