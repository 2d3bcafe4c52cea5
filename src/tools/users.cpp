#include "tools/users.hpp"

#include <expected>

#include "quorlan-client/api_users.hpp"
#include "server/server.hpp"
#include "tools/frame.hpp"

namespace quorlan_mcp::tools::users {

McpResult<std::string> get_current_user(const server::Server& server, NoArgs, server::CallContext context) {
  auto client = server.client_for(context);
  if (!client) return std::unexpected(client.error());
  return render(quorlan_client::get_current_user(**client));
}

McpResult<std::string> list_users(const server::Server& server, ListUsersArgs args, server::CallContext context) {
  auto client = server.client_for(context);
  if (!client) return std::unexpected(client.error());
  return render(quorlan_client::list_users(**client, args.query, args.top));
}

McpResult<std::string> get_user(const server::Server& server, GetUserArgs args, server::CallContext context) {
  auto client = server.client_for(context);
  if (!client) return std::unexpected(client.error());
  return render(quorlan_client::get_user(**client, args.login));
}

}  // namespace quorlan_mcp::tools::users
