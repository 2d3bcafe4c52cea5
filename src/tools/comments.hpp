#pragma once
// The comment tools. Each handler is a plain synchronous function: it gets the caller's
// tracker client and its argument record, and yields the tool's output text (pretty
// JSON) or the error answer.
#include <string>

#include "mcp/error.hpp"
#include "tools/comments_args.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::comments {

mcp::McpResult<std::string> list_comments(const quorlan_client::Client& client, ListCommentsArgs args);
mcp::McpResult<std::string> add_comment(const quorlan_client::Client& client, AddCommentArgs args);

}  // namespace quorlan_mcp::tools::comments
