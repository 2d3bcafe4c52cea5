/*
 * Implements the agile-board tools. Each one forwards its argument record to the tracker client
 * and renders the answer as pretty JSON text.
 */
#include "tools/agile.hpp"

#include <expected>

#include "quorlan-client/api_agile.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::agile {

ToolTask list_boards(const quorlan_client::Client& client, NoArgs) {
  co_return render(co_await quorlan_client::list_agile_boards(client));
}

ToolTask list_sprints(const quorlan_client::Client& client, ListSprintsArgs args) {
  co_return render(co_await quorlan_client::list_board_sprints(client, args.board_name));
}

ToolTask set_issue_sprint(const quorlan_client::Client& client, SetSprintArgs args) {
  auto applied = co_await quorlan_client::set_issue_sprint(client, args.issue_id, args.board_name, args.sprint_name);
  // A failed assignment becomes the tool's error. On success the reply echoes the three names
  // asked for, not data returned by the tracker.
  if (!applied) co_return std::unexpected(api_error(applied.error()));
  co_return to_pretty_json(
      ok_object({{"issue_id", args.issue_id}, {"board", args.board_name}, {"sprint", args.sprint_name}}));
}

}  // namespace quorlan_mcp::tools::agile
