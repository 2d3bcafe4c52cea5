#pragma once
// The agile-board tools. Each handler is a plain synchronous function: it gets the
// caller's tracker client and its argument record, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "mcp/error.hpp"
#include "tools/agile_args.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::agile {

mcp::McpResult<std::string> list_boards(const quorlan_client::Client& client, NoArgs args);
mcp::McpResult<std::string> list_sprints(const quorlan_client::Client& client, ListSprintsArgs args);
mcp::McpResult<std::string> set_issue_sprint(const quorlan_client::Client& client, SetSprintArgs args);

}  // namespace quorlan_mcp::tools::agile
