#include "main/http_service.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/call_on.hpp"
#include "common/heap_guard.hpp"
#include "main/shutdown.hpp"
#include "web/service.hpp"

namespace quorlan_mcp::app {

boost::asio::awaitable<common::Status> run_http(Runtime& runtime) {
  // Reading the settings opens the store: blocking work.
  auto state = co_await common::call_on(runtime.blocking(), [] { return web::AppState::from_env(); });
  if (!state) co_return std::unexpected(std::move(state.error()));
  const auto executor = co_await boost::asio::this_coro::executor;
  // The payload budget's heap samples, on a thread of their own while the service runs.
  const common::HeapGuard heap_guard(runtime.blocking(), state->payloads);
  auto stop = shutdown_signal(executor);
  co_return co_await web::run_server(std::move(*state), runtime.blocking(), std::move(stop),
                                     runtime.loops());
}

}  // namespace quorlan_mcp::app
