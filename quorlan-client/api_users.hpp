#pragma once
// The tracker's user directory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// Page size of a user listing when none is given.
inline constexpr std::uint32_t kDefaultUserPage = 100;

// The account the client's token belongs to.
Task<ApiResult<User>> get_current_user(const Client& client);

// One page of users; the query is sent when it is not empty (it is not trimmed).
Task<ApiResult<std::vector<User>>> list_users(const Client& client, const std::optional<std::string>& query,
                                              std::optional<std::uint32_t> top);

Task<ApiResult<User>> get_user(const Client& client, std::string_view login);

}  // namespace quorlan_client
