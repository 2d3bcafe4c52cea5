#pragma once
// The user tools. Each handler is a plain synchronous function: it gets the server,
// its argument record and the call's context, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "server/call_context.hpp"
#include "server/mcp_error.hpp"
#include "tools/users_args.hpp"

namespace quorlan_mcp::server {
class Server;
}

namespace quorlan_mcp::tools::users {

server::McpResult<std::string> get_current_user(const server::Server& server, NoArgs args,
                                                server::CallContext context);
server::McpResult<std::string> list_users(const server::Server& server, ListUsersArgs args,
                                          server::CallContext context);
server::McpResult<std::string> get_user(const server::Server& server, GetUserArgs args,
                                        server::CallContext context);

}  // namespace quorlan_mcp::tools::users
