#pragma once
// What of a request may be written to the log. Query strings carry codes, states and
// anti-forgery values (the sign-in callback, the authorization request and its
// consent), so a logged target keeps its path and parameter names only.
#include <string>
#include <string_view>

namespace quorlan_mcp::web::http {

inline constexpr std::string_view kRedacted = "[redacted]";

// The request target with each non-empty query value replaced by "[redacted]":
// "/cb?code=abc&state=&x" gives "/cb?code=[redacted]&state=&x". Names stay as sent.
std::string redact_query_values(std::string_view target);

}  // namespace quorlan_mcp::web::http
