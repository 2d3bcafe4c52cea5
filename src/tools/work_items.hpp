#pragma once
// The work-item tools. Each handler is a plain synchronous function: it gets the
// caller's tracker client and its argument record, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "mcp/error.hpp"
#include "tools/work_items_args.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::work_items {

mcp::McpResult<std::string> list_work_items(const quorlan_client::Client& client, ListWorkItemsArgs args);
mcp::McpResult<std::string> add_work_item(const quorlan_client::Client& client, AddWorkItemArgs args);
mcp::McpResult<std::string> delete_work_item(const quorlan_client::Client& client, DeleteWorkItemArgs args);

}  // namespace quorlan_mcp::tools::work_items
