#pragma once
// The size of the largest JSON-RPC message taken on any transport.
#include <cstddef>

namespace quorlan_mcp::mcp {

// Room for the largest legitimate call, an attachment of 26,214,400 bytes sent as
// base64 (34,952,536 characters), and its envelope.
inline constexpr std::size_t kMaxMessageBytes = 36 * 1024 * 1024;

}  // namespace quorlan_mcp::mcp
