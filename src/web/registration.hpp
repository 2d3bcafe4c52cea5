#pragma once
// Dynamic client registration (POST /register) and the redirect-URI rule shared
// with the authorization endpoint.
#include <string_view>

#include "web/app_state.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web {

// True for one of the hosted assistant's two callbacks (exact text) or a plain-HTTP
// URL on localhost, 127.0.0.1 or [::1] (any port, path, query).
bool is_allowed_redirect_uri(std::string_view uri);

// POST /register: 201 with the new public client, or an error answer.
http::Response register_client(const AppState& state, const http::Request& request);

}  // namespace quorlan_mcp::web
