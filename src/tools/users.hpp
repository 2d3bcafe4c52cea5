#pragma once
// The user tools. Each handler is a coroutine: it gets the caller's tracker
// client and its argument record, and yields the tool's output text (pretty JSON)
// or the error answer.
#include "tools/users_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::users {

ToolTask get_current_user(const quorlan_client::Client& client, NoArgs args);
ToolTask list_users(const quorlan_client::Client& client, ListUsersArgs args);
ToolTask get_user(const quorlan_client::Client& client, GetUserArgs args);

}  // namespace quorlan_mcp::tools::users
