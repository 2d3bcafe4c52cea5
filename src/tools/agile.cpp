#include "tools/agile.hpp"

#include <expected>

namespace quorlan_mcp::tools::agile {

server::McpResult<std::string> list_boards(const server::Server&, NoArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> list_sprints(const server::Server&, ListSprintsArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> set_issue_sprint(const server::Server&, SetSprintArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::agile
