#include "main/shutdown.hpp"

#include <csignal>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::app {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> first_signal(std::unique_ptr<asio::signal_set> signals, bool listening) {
  // Without a SIGINT listener the wait ends at once.
  if (!listening) co_return;
  auto [error, signal] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signal;
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

}  // namespace

asio::awaitable<void> shutdown_signal(asio::any_io_executor executor) {
  auto signals = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  const bool listening = !ec;
  // Without a SIGTERM listener only SIGINT can end the wait.
  if (listening) signals->add(SIGTERM, ec);
  return first_signal(std::move(signals), listening);
}

}  // namespace quorlan_mcp::app
