#pragma once
// The largest JSON-RPC message taken on any transport.
#include <cstddef>

namespace quorlan_mcp::mcp {

// Room for the largest legitimate call, an attachment of 26,214,400 bytes sent as
// base64 (34,952,536 characters), and its envelope.
inline constexpr std::size_t kMaxMessageBytes = 36 * 1024 * 1024;

// JSON values in one message (each scalar, array and object), so that a message
// within the size limit cannot turn into gigabytes of parsed values.
inline constexpr std::size_t kMaxMessageValues = 100'000;

}  // namespace quorlan_mcp::mcp
