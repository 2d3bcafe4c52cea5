#pragma once
// Resource indicators of the authorization and token requests: a client may name the
// service it wants a token for, and only this service is served.
#include <string>
#include <string_view>
#include <vector>

namespace quorlan_mcp::web::oauth_as {

// True when `resource` names this service: its public base URL (the `resource` of the
// protected-resource metadata) or the MCP endpoint below it, compared as URLs, with a
// single trailing "/" ignored.
bool names_this_service(std::string_view resource, std::string_view public_base_url);

// True when each of the resources (none at all included) names this service.
bool names_only_this_service(const std::vector<std::string>& resources, std::string_view public_base_url);

// The OAuth error of a resource that is not this service, and its description.
inline constexpr std::string_view kInvalidTarget = "invalid_target";
inline constexpr std::string_view kForeignResourceText = "the resource is not this server";

}  // namespace quorlan_mcp::web::oauth_as
