#pragma once
// The work-item tools. Each handler is a plain synchronous function: it gets the server,
// its argument record and the call's context, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "server/call_context.hpp"
#include "server/mcp_error.hpp"
#include "tools/work_items_args.hpp"

namespace quorlan_mcp::server {
class Server;
}

namespace quorlan_mcp::tools::work_items {

server::McpResult<std::string> list_work_items(const server::Server& server, ListWorkItemsArgs args,
                                               server::CallContext context);
server::McpResult<std::string> add_work_item(const server::Server& server, AddWorkItemArgs args,
                                             server::CallContext context);
server::McpResult<std::string> delete_work_item(const server::Server& server, DeleteWorkItemArgs args,
                                                server::CallContext context);

}  // namespace quorlan_mcp::tools::work_items
