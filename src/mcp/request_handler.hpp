#pragma once
#include <functional>
#include <string_view>

#include "common/json/value.hpp"
#include "common/task.hpp"
#include "mcp/call_context.hpp"
#include "mcp/error.hpp"

namespace quorlan_mcp::mcp {

// The answer to one request: a result or an error. `method`, `params` and `context`
// stay alive until the task ends.
using RequestHandler = std::function<common::Task<McpResult<json::Value>>(
    std::string_view method, const json::Value& params, const CallContext& context)>;

}  // namespace quorlan_mcp::mcp
