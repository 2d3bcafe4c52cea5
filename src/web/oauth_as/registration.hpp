#pragma once
// Dynamic client registration (POST /register) and the redirect-URI rule shared
// with the authorization endpoint.
#include <cstddef>
#include <string_view>

#include "web/app_state.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/rate_limiter.hpp"

namespace quorlan_mcp::web::oauth_as {

// True for one of the hosted assistant's two callbacks (exact text) or a plain-HTTP
// URL on localhost, 127.0.0.1 or [::1] (any port, path, query).
bool is_allowed_redirect_uri(std::string_view uri);

// What one registration may store; more is refused with 400.
inline constexpr std::size_t kMaxRedirectUris = 20;
inline constexpr std::size_t kMaxRedirectUriBytes = 2000;
inline constexpr std::size_t kMaxClientNameBytes = 1000;

// Registrations per client address (see address_key): bursts of 60, then 2 a second.
inline constexpr RateLimiter::Settings kRegistrationRate{.burst = 60, .per_second = 2, .max_keys = 10000};

// POST /register: 429 with Retry-After when the caller's address has no registration
// left in `registrations`; else 201 with the new public client, or an error answer.
http::Response register_client(const AppState& state, RateLimiter& registrations, const http::Request& request);

}  // namespace quorlan_mcp::web::oauth_as
