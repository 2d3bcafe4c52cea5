#pragma once
// The comment tools. Each handler is a plain synchronous function: it gets the server,
// its argument record and the call's context, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "server/call_context.hpp"
#include "server/mcp_error.hpp"
#include "tools/comments_args.hpp"

namespace quorlan_mcp::server {
class Server;
}

namespace quorlan_mcp::tools::comments {

server::McpResult<std::string> list_comments(const server::Server& server, ListCommentsArgs args,
                                             server::CallContext context);
server::McpResult<std::string> add_comment(const server::Server& server, AddCommentArgs args,
                                           server::CallContext context);

}  // namespace quorlan_mcp::tools::comments
