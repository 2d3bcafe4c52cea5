#pragma once
// The comment tools. Each handler is a coroutine: it gets the caller's tracker
// client and its argument record, and yields the tool's output text (pretty JSON)
// or the error answer.
#include "tools/comments_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::comments {

ToolTask list_comments(const quorlan_client::Client& client, ListCommentsArgs args);
ToolTask add_comment(const quorlan_client::Client& client, AddCommentArgs args);

}  // namespace quorlan_mcp::tools::comments
