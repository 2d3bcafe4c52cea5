#include "tools/comments.hpp"

#include <expected>

namespace quorlan_mcp::tools::comments {

server::McpResult<std::string> list_comments(const server::Server&, ListCommentsArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> add_comment(const server::Server&, AddCommentArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::comments
