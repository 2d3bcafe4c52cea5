#include "tools/users.hpp"

#include <expected>

namespace quorlan_mcp::tools::users {

server::McpResult<std::string> get_current_user(const server::Server&, NoArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> list_users(const server::Server&, ListUsersArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> get_user(const server::Server&, GetUserArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::users
