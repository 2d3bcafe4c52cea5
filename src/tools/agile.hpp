#pragma once
// The agile-board tools. Each handler is a coroutine: it gets the caller's tracker
// client and its argument record, and yields the tool's output text (pretty JSON)
// or the error answer.
#include "tools/agile_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::agile {

ToolTask list_boards(const quorlan_client::Client& client, NoArgs args);
ToolTask list_sprints(const quorlan_client::Client& client, ListSprintsArgs args);
ToolTask set_issue_sprint(const quorlan_client::Client& client, SetSprintArgs args);

}  // namespace quorlan_mcp::tools::agile
