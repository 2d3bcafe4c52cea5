/*
 * Declares the argument records of the user tools. Each record names its JSON type and lists its
 * members, each with a required or defaulted flag and the description callers see.
 */
#pragma once
// Argument types of the user tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"

namespace quorlan_mcp::tools::users {

// get_current_user takes no arguments.
struct NoArgs {
  static constexpr std::string_view json_name = "NoArgs";
  static constexpr auto json_members = std::tuple{};
};

// Both members are optional and marked defaulted, so a call may leave out either one or both and
// the member then stays empty.
struct ListUsersArgs {
  std::optional<std::string> query;
  std::optional<std::uint32_t> top;

  static constexpr std::string_view json_name = "ListUsersArgs";
  static constexpr auto json_members = std::tuple{
      json::member("query", &ListUsersArgs::query, json::defaulted,
                   "Query string to filter users (matches login, full name, or email)."),
      json::member("top", &ListUsersArgs::top, json::defaulted,
                   "Maximum number of users to return (default 100)."),
  };
};

// login is marked required, unlike the members of ListUsersArgs.
struct GetUserArgs {
  std::string login;

  static constexpr std::string_view json_name = "GetUserArgs";
  static constexpr auto json_members = std::tuple{
      json::member("login", &GetUserArgs::login, json::required, "User login to look up."),
  };
};

}  // namespace quorlan_mcp::tools::users
