#include "tools/work_items.hpp"

#include <expected>

namespace quorlan_mcp::tools::work_items {

server::McpResult<std::string> list_work_items(const server::Server&, ListWorkItemsArgs,
                                               server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> add_work_item(const server::Server&, AddWorkItemArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> delete_work_item(const server::Server&, DeleteWorkItemArgs,
                                                server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::work_items
