/*
 * Assembles the service: router builds every route and layer over a shared AppState, and
 * run_server binds the listener and serves until shutdown. The state is moved into a shared_ptr
 * that only the route handlers keep. Server options come from the raised descriptor limit, so the
 * connection cap follows what the process may open.
 */
#include "web/service.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "web/admin/pages.hpp"
#include "web/http/descriptor_limit.hpp"
#include "web/http/server.hpp"
#include "web/mcp_mount/endpoint.hpp"
#include "web/oauth_as/endpoints.hpp"
#include "web/oauth_as/metadata.hpp"
#include "web/oauth_as/registration.hpp"
#include "web/signin/pages.hpp"

namespace quorlan_mcp::web {

namespace asio = boost::asio;

namespace {

// Raises the descriptor limit and derives the connection cap from it.
http::ServerOptions server_options() {
  // The raised limit is what connection_cap turns into the server's connection ceiling.
  const std::uint64_t descriptors = http::raise_descriptor_limit();
  http::ServerOptions options;
  options.max_connections = http::connection_cap(descriptors);
  QN_DEBUG("quorlan_mcp::web", "descriptor limit raised", {"descriptors", std::to_string(descriptors)},
           {"max_connections", std::to_string(options.max_connections)});
  return options;
}

}  // namespace

http::Response healthz() { return http::Response::text(200, "ok"); }

std::shared_ptr<const http::Router> router(std::shared_ptr<const AppState> state) {
  auto r = std::make_shared<http::Router>();
  r->get("/healthz", [](const http::Request&) { return healthz(); });
  r->get("/.well-known/oauth-protected-resource",
         [state](const http::Request&) { return oauth_as::protected_resource_metadata(*state); });
  r->get("/.well-known/oauth-authorization-server",
         [state](const http::Request&) { return oauth_as::authorization_server_metadata(*state); });
  // One limiter per router, shared by every /register call through the handler's copy of the
  // pointer.
  auto registrations = std::make_shared<RateLimiter>(oauth_as::kRegistrationRate);
  r->post("/register", [state, registrations](const http::Request& request) {
    return oauth_as::register_client(*state, *registrations, request);
  });
  oauth_as::add_routes(*r, state);  // /authorize, /token, /oauth/ostrum/callback
  signin::add_routes(*r, state);    // /login, /login/start
  admin::add_routes(*r, state);     // /admin and its actions

  mcp_mount::McpMount mcp = mcp_mount::mcp_mount(state);
  // The mount's guard, a bearer check per the note below, runs before the endpoint; host_refusal
  // answers requests the mount will not serve.
  r->mount("/mcp", std::move(mcp.endpoint), std::move(mcp.guard), std::move(mcp.host_refusal));

  // Every route with a handler takes only small bodies; /mcp reads its own, under the
  // MCP message limit, once the bearer check has admitted it.
  r->body_limit(http::kSmallBodyLimit);
  r->payload_budget(state->payloads);
  r->spool(state->spool);
  r->cors(http::Cors{});
  return r;
}

asio::awaitable<common::Status> run_server(AppState state, asio::any_io_executor blocking,
                                           asio::awaitable<void> shutdown,
                                           std::shared_ptr<common::LoopSet> loops) {
  // Copied before the state is moved away, for the log line and the bind error text.
  const std::string bind_addr = state.bind_addr;
  const std::string public_base_url = state.public_base_url;
  auto shared = std::make_shared<const AppState>(std::move(state));
  auto routes = router(shared);
  // Dropping the local pointer leaves the handlers' copies as the only owners of the state.
  shared.reset();  // the router's handlers hold the state from here on

  const auto io = co_await asio::this_coro::executor;
  // I/O on the coroutine's executor, blocking work on `blocking`, with connections spread over
  // `loops` when given.
  auto server = co_await http::Server::bind({io, blocking, std::move(loops)}, bind_addr, std::move(routes), server_options());
  if (!server) co_return std::unexpected(std::move(server.error()).context("binding HTTP listener on " + bind_addr));

  QN_INFO("quorlan_mcp::web", "serving quorlan-mcp over HTTP", {"bind_addr", bind_addr}, {"public", public_base_url});

  // Returns only after `shutdown` completes and the server has stopped.
  auto served = co_await (*server)->serve(std::move(shutdown));
  if (!served) co_return std::unexpected(std::move(served.error()).context("running HTTP server"));
  co_return common::Status{};
}

}  // namespace quorlan_mcp::web
