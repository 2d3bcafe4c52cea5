#pragma once
// The HTTP road of the process: configuration, the router and serving.
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/loop_set.hpp"
#include "web/app_state.hpp"
#include "web/http/response.hpp"
#include "web/http/router.hpp"

namespace quorlan_mcp::web {

// Builds the router, binds bind_addr, logs the start-up line, serves until
// `shutdown` completes and every connection has ended. Errors: "binding HTTP
// listener on {bind_addr}", "running HTTP server". Connections are dealt out over
// `loops` when given; otherwise they share the caller's executor.
boost::asio::awaitable<common::Status> run_server(AppState state, boost::asio::any_io_executor blocking,
                                                  boost::asio::awaitable<void> shutdown,
                                                  std::shared_ptr<common::LoopSet> loops = {});

// The service's routes, the /mcp mount and the layers.
std::shared_ptr<const http::Router> router(std::shared_ptr<const AppState> state);

// GET /healthz: 200 text/plain "ok".
http::Response healthz();

}  // namespace quorlan_mcp::web
