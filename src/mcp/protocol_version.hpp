#pragma once
#include <string>
#include <string_view>

namespace quorlan_mcp::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";

// The protocol version of the answer: the client's when it sorts below ours (byte
// order, a prefix first), else ours.
std::string negotiate_version(std::string_view requested);

}  // namespace quorlan_mcp::mcp
