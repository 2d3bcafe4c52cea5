#pragma once
#include <functional>
#include <string_view>

#include "common/json/value.hpp"
#include "common/task.hpp"
#include "mcp/call_context.hpp"
#include "mcp/error.hpp"

namespace quorlan_mcp::mcp {

// The answer to one request: a result or an error. `method` and `context` stay alive
// until the task ends; `params` is the handler's, so it can move what it reads out of
// them (a tool's large arguments are never copied).
using RequestHandler = std::function<common::Task<McpResult<json::Value>>(
    std::string_view method, json::Value params, const CallContext& context)>;

}  // namespace quorlan_mcp::mcp
