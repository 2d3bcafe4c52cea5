#include "main/shutdown.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::app {

namespace asio = boost::asio;

asio::awaitable<void> shutdown_signal() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  // Without a SIGINT listener the wait ends at once; without a SIGTERM listener
  // only SIGINT can end it.
  signals.add(SIGINT, ec);
  if (ec) co_return;
  signals.add(SIGTERM, ec);
  auto [error, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signal;
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

}  // namespace quorlan_mcp::app
