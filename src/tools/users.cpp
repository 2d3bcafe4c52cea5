#include "tools/users.hpp"

#include <expected>

#include "quorlan-client/api_users.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::users {

McpResult<std::string> get_current_user(const quorlan_client::Client& client, NoArgs) {
  return render(quorlan_client::get_current_user(client));
}

McpResult<std::string> list_users(const quorlan_client::Client& client, ListUsersArgs args) {
  return render(quorlan_client::list_users(client, args.query, args.top));
}

McpResult<std::string> get_user(const quorlan_client::Client& client, GetUserArgs args) {
  return render(quorlan_client::get_user(client, args.login));
}

}  // namespace quorlan_mcp::tools::users
