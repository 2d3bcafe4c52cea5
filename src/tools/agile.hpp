#pragma once
// The agile-board tools. Each handler is a plain synchronous function: it gets the server,
// its argument record and the call's context, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "server/call_context.hpp"
#include "server/mcp_error.hpp"
#include "tools/agile_args.hpp"

namespace quorlan_mcp::server {
class Server;
}

namespace quorlan_mcp::tools::agile {

server::McpResult<std::string> list_boards(const server::Server& server, NoArgs args,
                                           server::CallContext context);
server::McpResult<std::string> list_sprints(const server::Server& server, ListSprintsArgs args,
                                            server::CallContext context);
server::McpResult<std::string> set_issue_sprint(const server::Server& server, SetSprintArgs args,
                                                server::CallContext context);

}  // namespace quorlan_mcp::tools::agile
