#pragma once
// What every tool handler returns: a coroutine that waits on the tracker without
// holding a thread and yields the tool's output text (pretty JSON) or the error answer.
#include <string>

#include "common/task.hpp"
#include "mcp/error.hpp"

namespace quorlan_mcp::tools {

using ToolTask = common::Task<mcp::McpResult<std::string>>;

}  // namespace quorlan_mcp::tools
