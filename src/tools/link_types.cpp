// The issue link types tool.
#include "tools/issues.hpp"

#include <expected>

namespace quorlan_mcp::tools::issues {

server::McpResult<std::string> list_link_types(const server::Server&, NoArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::issues
