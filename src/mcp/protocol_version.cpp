/*
 * Answers with the requested version when it sorts below kProtocolVersion as a byte string, and
 * otherwise with ours.
 */
#include "mcp/protocol_version.hpp"

namespace quorlan_mcp::mcp {

std::string negotiate_version(std::string_view requested) {
  if (requested < kProtocolVersion) return std::string(requested);
  return std::string(kProtocolVersion);
}

}  // namespace quorlan_mcp::mcp
