#pragma once
// The bearer check in front of /mcp: the access token of the Authorization header,
// its live row and its active user, and the Principal attached to the request.
#include <optional>
#include <string>
#include <string_view>

#include "web/app_state.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/mcp_mount/principal.hpp"

namespace quorlan_mcp::web::mcp_mount {

inline constexpr std::string_view kMalformed = "missing or malformed bearer token";
inline constexpr std::string_view kInvalidToken = "the access token is invalid, expired, or revoked";

// The token of the first Authorization header value: visible ASCII or tabs only,
// "Bearer " or "bearer ", then the token with spaces and tabs trimmed, not empty.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// 401 "Unauthorized" with the challenge that points to the protected-resource
// metadata; 500 "failed to parse header value" when the challenge cannot be a header.
http::Response unauthorized(std::string_view public_base_url, std::string_view reason);

// nullopt: the token is valid and the request carries its Principal; otherwise the
// answer in place of the endpoint (401, or 500 with an empty body on a store error;
// out_of_memory_answer when the store is out of memory).
std::optional<http::Response> require_bearer(const AppState& state, http::Request& request);

}  // namespace quorlan_mcp::web::mcp_mount
