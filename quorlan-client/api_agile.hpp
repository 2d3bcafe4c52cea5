#pragma once
// Agile boards and their sprints.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// Sprints per page request.
inline constexpr std::size_t kSprintPageSize = 100;
// Page requests before a listing gives up: a tracker that ignores $skip keeps
// answering full pages.
inline constexpr std::size_t kMaxSprintPages = 100;

// Agile boards, in the tracker's order.
Task<ApiResult<std::vector<AgileBoard>>> list_agile_boards(const Client& client);

// Every sprint of the first board whose name equals `board_name` byte for byte
// ("board '{}' not found" without one), read page after page until a short page.
Task<ApiResult<std::vector<Sprint>>> list_board_sprints(const Client& client, std::string_view board_name);

// "Board {board} {sprint}".
std::string sprint_command(std::string_view board_name, std::string_view sprint_name);

// Puts the issue into the sprint by a tracker command; blank board or sprint names are
// refused before anything is sent. The tracker decides whether board and sprint exist.
Task<ApiResult<void>> set_issue_sprint(const Client& client, const std::string& issue_id, std::string_view board_name,
                                       std::string_view sprint_name);

}  // namespace quorlan_client
