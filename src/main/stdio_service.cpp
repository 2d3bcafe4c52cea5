#include "main/stdio_service.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/env.hpp"
#include "common/heap_guard.hpp"
#include "common/log.hpp"
#include "common/memory_budget.hpp"
#include "common/spool.hpp"
#include "main/logging.hpp"
#include "main/runtime.hpp"
#include "main/shutdown.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_connection.hpp"
#include "quorlan-client/client.hpp"
#include "server/server.hpp"

namespace quorlan_mcp::app {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "quorlan_mcp";

// Serves to the end, a failure given back as the error: a side of Asio's || that
// throws leaves the race to the other side (here the signal), so neither side throws.
asio::awaitable<common::Status> serve_to_end(std::shared_ptr<mcp::Session> session) {
  try {
    co_await session->serve();
    co_return common::Status{};
  } catch (const std::bad_alloc&) {
    co_return common::fail("out of memory serving standard input");
  } catch (const std::exception& e) {
    co_return common::fail(std::string("serving standard input failed: ") + e.what());
  }
}

}  // namespace

asio::awaitable<common::Status> serve_until_stopped(std::shared_ptr<mcp::Session> session,
                                                    asio::awaitable<void> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto served = serve_to_end(std::move(session));  // named: see the g++ 12 notes
  auto winner = co_await (std::move(served) || std::move(stop));
  if (winner.index() == 1) {
    log_shutdown_received();
    co_return common::Status{};
  }
  common::Status outcome = std::move(std::get<0>(winner));
  if (!outcome) QN_ERROR(kTarget, "the stdio service failed", {"error", outcome.error().full_text()});
  co_return outcome;
}

namespace {

std::string stdio_spool_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return "/var/tmp";
}

}  // namespace

asio::awaitable<common::Status> run_stdio(Runtime& runtime) {
  auto base_url = common::read_base_url();
  if (!base_url) co_return std::unexpected(std::move(base_url.error()));
  auto token = common::env_var("QUORLAN_TOKEN");
  if (!token)
    co_return std::unexpected(std::move(token.error()).context("QUORLAN_TOKEN environment variable is required"));

  log_stdio_start(*base_url);

  // The room for large payloads of the calls and their answers, like the service's.
  auto payloads = std::make_shared<common::MemoryBudget>();
  // Its heap samples, on a thread of their own while the road runs.
  const common::HeapGuard heap_guard(runtime.blocking(), payloads);
  quorlan_client::Client::Options options;
  options.payloads = payloads;
  options.decode_on = runtime.blocking();
  auto client = quorlan_client::Client::create(*base_url, std::move(*token), std::move(options));
  if (!client) throw FatalError{client.error().full_text()};
  // Downloads wait on disk: QN_MCP_SPOOL_DIR, else TMPDIR, else /var/tmp (on disk
  // where /tmp may be memory).
  auto spool = common::Spool::from_env(stdio_spool_dir());
  if (!spool) co_return std::unexpected(std::move(spool.error()));
  server::Server server(server::shared_client(std::move(*client)), runtime.blocking(), std::move(payloads),
                        std::move(*spool));

  auto connection = std::make_shared<mcp::StdioConnection>(co_await asio::this_coro::executor);
  // Tool calls are bounded by a lane of their own, like the service's, but of one
  // owner (the one user): nothing kept back for others. The session (and the calls
  // still running) hold it.
  // Large answers are written on the blocking pool, off the one loop.
  auto session = mcp::Session::create(server::request_handler(std::move(server)), connection,
                                      std::make_shared<common::WorkLane>(common::WorkLane::Options{.one_owner = true}),
                                      runtime.blocking());
  common::Status ready = co_await session->handshake();
  if (!ready) {
    connection->close();
    co_return ready;
  }

  auto stop = shutdown_signal(co_await asio::this_coro::executor);  // listening before serving
  common::Status outcome = co_await serve_until_stopped(session, std::move(stop));
  connection->close();
  co_return outcome;
}

}  // namespace quorlan_mcp::app
