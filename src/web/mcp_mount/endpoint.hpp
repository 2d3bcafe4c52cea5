#pragma once
// The MCP streamable-HTTP endpoint mounted at /mcp, with its guard (the bearer check).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "server/server.hpp"
#include "web/app_state.hpp"
#include "web/http/router.hpp"

namespace quorlan_mcp::web::mcp_mount {

struct McpMount {
  std::shared_ptr<http::StreamEndpoint> endpoint;
  http::Middleware guard;  // runs before the endpoint; empty: none
  http::HostRefusal host_refusal;  // a request without a Host header or with two
};

// Called once by web::router.
McpMount mcp_mount(std::shared_ptr<const AppState> state);

// The Host values /mcp accepts: "localhost", "127.0.0.1", "::1", and the public
// base URL's host (with its port when that is not the scheme's default).
std::vector<std::string> allowed_hosts(std::string_view public_base_url);

// The Server of one new MCP session: each call resolves its caller's own client over
// a share of the state; its SQLite and file work run on `blocking`.
server::Server mcp_session_factory(std::shared_ptr<const AppState> state, boost::asio::any_io_executor blocking);

}  // namespace quorlan_mcp::web::mcp_mount
