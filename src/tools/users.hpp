#pragma once
// The user tools. Each handler is a plain synchronous function: it gets the caller's
// tracker client and its argument record, and yields the tool's output text (pretty
// JSON) or the error answer.
#include <string>

#include "mcp/error.hpp"
#include "tools/users_args.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::users {

mcp::McpResult<std::string> get_current_user(const quorlan_client::Client& client, NoArgs args);
mcp::McpResult<std::string> list_users(const quorlan_client::Client& client, ListUsersArgs args);
mcp::McpResult<std::string> get_user(const quorlan_client::Client& client, GetUserArgs args);

}  // namespace quorlan_mcp::tools::users
