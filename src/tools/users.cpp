/*
 * Implements the user tools. Each passes its arguments to one tracker call, and render turns that
 * call's failure into an internal error or prints its data.
 */
#include "tools/users.hpp"

#include <expected>

#include "quorlan-client/api_users.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::users {

ToolTask get_current_user(const quorlan_client::Client& client, NoArgs) {
  co_return render(co_await quorlan_client::get_current_user(client));
}

ToolTask list_users(const quorlan_client::Client& client, ListUsersArgs args) {
  // query and top are passed on as the optionals they arrived as; this handler supplies no default
  // for either.
  co_return render(co_await quorlan_client::list_users(client, args.query, args.top));
}

ToolTask get_user(const quorlan_client::Client& client, GetUserArgs args) {
  co_return render(co_await quorlan_client::get_user(client, args.login));
}

}  // namespace quorlan_mcp::tools::users
