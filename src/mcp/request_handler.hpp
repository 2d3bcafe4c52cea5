#pragma once
#include <functional>
#include <string_view>

#include "common/json/value.hpp"
#include "mcp/call_context.hpp"
#include "mcp/error.hpp"

namespace quorlan_mcp::mcp {

// The synchronous answer to one request: a result or an error.
using RequestHandler = std::function<McpResult<json::Value>(std::string_view method, const json::Value& params,
                                                            const CallContext& context)>;

}  // namespace quorlan_mcp::mcp
