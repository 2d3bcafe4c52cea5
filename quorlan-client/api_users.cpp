// The current user, user listing and lookup by login.
#include "quorlan-client/api_users.hpp"

#include <utility>

namespace quorlan_client {

namespace {

// Starts with "?", so it must come right after the path; every later parameter is appended with
// "&".
std::string fields() { return "?fields=" + std::string(kUserFields); }

}  // namespace

Task<ApiResult<User>> get_current_user(const Client& client) {
  co_return to_api_result(co_await client.get_json<User>("/api/users/me" + fields()));
}

Task<ApiResult<std::vector<User>>> list_users(const Client& client, const std::optional<std::string>& query,
                                              std::optional<std::uint32_t> top) {
  // $top is always sent, falling back to kDefaultUserPage, while an empty query is left out
  // entirely, unlike search_issues.
  std::string path = "/api/users" + fields() + "&$top=" + std::to_string(top.value_or(kDefaultUserPage));
  if (query && !query->empty()) path += "&query=" + percent_encode_unreserved(*query);
  co_return to_api_result(co_await client.get_json<std::vector<User>>(path));
}

Task<ApiResult<User>> get_user(const Client& client, std::string_view login) {
  // The login is percent-encoded before it becomes the last path segment.
  co_return to_api_result(co_await client.get_json<User>("/api/users/" + percent_encode_unreserved(login) + fields()));
}

}  // namespace quorlan_client
