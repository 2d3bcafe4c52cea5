#pragma once
// The work-item tools. Each handler is a coroutine: it gets the caller's tracker
// client and its argument record, and yields the tool's output text (pretty JSON)
// or the error answer.
#include "tools/work_items_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::work_items {

ToolTask list_work_items(const quorlan_client::Client& client, ListWorkItemsArgs args);
ToolTask add_work_item(const quorlan_client::Client& client, AddWorkItemArgs args);
ToolTask delete_work_item(const quorlan_client::Client& client, DeleteWorkItemArgs args);

}  // namespace quorlan_mcp::tools::work_items
