// Boards, board lookup by name, paged sprint listing, and the sprint command.
#include "quorlan-client/api_agile.hpp"

#include <span>
#include <utility>

#include "common/text.hpp"
#include "quorlan-client/api_issues.hpp"

namespace quorlan_client {

namespace {

// Builds the path of one page of sprints; `skip` is the offset into the board's list, and the
// caller passes the count it has already read.
std::string sprint_page_path(std::string_view board_id, std::size_t skip) {
  return "/api/agiles/" + percent_encode_unreserved(board_id) + "/sprints?fields=" + std::string(kSprintListFields) +
         "&$top=" + std::to_string(kSprintPageSize) + "&$skip=" + std::to_string(skip);
}

}  // namespace

Task<ApiResult<std::vector<AgileBoard>>> list_agile_boards(const Client& client) {
  const std::string path = "/api/agiles?fields=" + std::string(kAgileBoardFields);
  co_return to_api_result(co_await client.get_json<std::vector<AgileBoard>>(path));
}

Task<ApiResult<std::vector<Sprint>>> list_board_sprints(const Client& client, std::string_view board_name) {
  auto boards = co_await list_agile_boards(client);
  if (!boards) co_return std::unexpected(std::move(boards.error()));
  // Takes the first board with an equal name; later boards of the same name are never looked at.
  const AgileBoard* board = nullptr;
  for (const AgileBoard& candidate : *boards) {
    if (candidate.name == board_name) {
      board = &candidate;
      break;
    }
  }
  if (!board) co_return std::unexpected(ApiError(ApiError::BoardNotFound{std::string(board_name)}));

  std::vector<Sprint> sprints;
  // Each page starts where the last one ended: after two full pages of 100 the next request asks
  // for $skip=200. A board with exactly 200 sprints costs a third request that comes back empty.
  for (std::size_t page = 0; page < kMaxSprintPages; ++page) {
    auto batch = co_await client.get_json<std::vector<Sprint>>(sprint_page_path(board->id, sprints.size()));
    if (!batch) co_return std::unexpected(ApiError(std::move(batch.error())));
    // Decided before the move, so a page of fewer than kSprintPageSize sprints ends the listing
    // after its sprints are kept.
    const bool last = batch->size() < kSprintPageSize;
    sprints.insert(sprints.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
    if (last) co_return sprints;
  }
  // Reached only after kMaxSprintPages full pages (10,000 sprints). The sprints read so far are
  // dropped and only the error is returned.
  co_return std::unexpected(ApiError::message("board '" + std::string(board_name) + "' has more than " +
                                              std::to_string(kMaxSprintPages * kSprintPageSize) +
                                              " sprints; listing stopped"));
}

// Both names are placed between braces exactly as given, with nothing escaped.
std::string sprint_command(std::string_view board_name, std::string_view sprint_name) {
  return "Board {" + std::string(board_name) + "} {" + std::string(sprint_name) + "}";
}

Task<ApiResult<void>> set_issue_sprint(const Client& client, const std::string& issue_id, std::string_view board_name,
                                       std::string_view sprint_name) {
  using quorlan_mcp::common::is_blank;
  // Both checks come before any request, so a blank name never reaches the tracker.
  if (is_blank(board_name)) co_return std::unexpected(ApiError::message("board name is required"));
  if (is_blank(sprint_name)) co_return std::unexpected(ApiError::message("sprint name is required"));
  // apply_command takes a list of issue ids, so a span of one element is made over `issue_id`.
  co_return co_await apply_command(client, sprint_command(board_name, sprint_name), std::span(&issue_id, 1));
}

}  // namespace quorlan_client
