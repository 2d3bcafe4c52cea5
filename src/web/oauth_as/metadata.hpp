#pragma once
// The OAuth discovery documents: authorization server metadata and protected
// resource metadata, both built from the public base URL.
#include <string>
#include <string_view>

#include "web/app_state.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web::oauth_as {

// The base without its trailing "/" and the path without its leading "/" joined by
// exactly one "/".
std::string join_url(std::string_view base, std::string_view path);

// GET /.well-known/oauth-authorization-server
http::Response authorization_server_metadata(const AppState& state);
// GET /.well-known/oauth-protected-resource
http::Response protected_resource_metadata(const AppState& state);

}  // namespace quorlan_mcp::web::oauth_as
