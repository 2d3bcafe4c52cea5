#pragma once
#include "mcp/call_context.hpp"

namespace quorlan_mcp::web::mcp_mount {

// The authenticated caller of one /mcp request, copied from its access-token row and
// handed to the protocol layer as the request's auth record.
using Principal = mcp::AuthInfo;

}  // namespace quorlan_mcp::web::mcp_mount
