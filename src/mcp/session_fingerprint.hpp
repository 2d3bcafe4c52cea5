#pragma once
// A session id is a bearer of the session: whoever holds it can talk in it. The log
// names a session by this fingerprint instead, enough to match its start and end.
#include <string>
#include <string_view>

namespace quorlan_mcp::mcp {

// The first 6 bytes of the SHA-256 of the id, as 12 lower-case hex digits.
std::string session_fingerprint(std::string_view session_id);

}  // namespace quorlan_mcp::mcp
