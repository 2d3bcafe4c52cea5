/*
 * Implements the work-item tools. Listing passes the tracker result through render. Adding and
 * deleting check the tracker call and, on success, answer with a small ok object built from the
 * request's own arguments rather than from anything the tracker returned.
 */
#include "tools/work_items.hpp"

#include <expected>
#include <utility>

#include "quorlan-client/api_work_items.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::work_items {

ToolTask list_work_items(const quorlan_client::Client& client, ListWorkItemsArgs args) {
  co_return render(co_await quorlan_client::list_work_items(client, args.issue_id));
}

ToolTask add_work_item(const quorlan_client::Client& client, AddWorkItemArgs args) {
  auto added = co_await quorlan_client::add_work_item(client, args.issue_id, args.minutes, args.description);
  if (!added) co_return std::unexpected(api_error(added.error()));
  // The reply echoes issue_id and minutes from the arguments; the description is not repeated
  // back.
  co_return to_pretty_json(ok_object({{"issue_id", args.issue_id}, {"minutes", args.minutes}}));
}

ToolTask delete_work_item(const quorlan_client::Client& client, DeleteWorkItemArgs args) {
  auto deleted = co_await quorlan_client::delete_work_item(client, args.issue_id, args.work_item_id);
  if (!deleted) co_return std::unexpected(api_error(deleted.error()));
  co_return to_pretty_json(ok_object({{"deleted_work_item_id", args.work_item_id}}));
}

}  // namespace quorlan_mcp::tools::work_items
