#pragma once
// The request to stop: completes at the first SIGINT or SIGTERM. The listeners are
// installed by the call itself, so a signal that comes before the wait starts is
// not lost; before the call both signals keep their default action.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace quorlan_mcp::app {

boost::asio::awaitable<void> shutdown_signal(boost::asio::any_io_executor executor);

}  // namespace quorlan_mcp::app
