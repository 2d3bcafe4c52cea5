#pragma once
// The MCP streamable-HTTP endpoint mounted at /mcp, with its guard (the bearer check).
#include <memory>

#include "web/app_state.hpp"
#include "web/http/router.hpp"

namespace quorlan_mcp::web {

struct McpMount {
  std::shared_ptr<http::StreamEndpoint> endpoint;
  http::Middleware guard;  // runs before the endpoint; empty: none
};

// Called once by web::router.
McpMount mcp_mount(std::shared_ptr<const AppState> state);

}  // namespace quorlan_mcp::web
