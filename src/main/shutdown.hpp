#pragma once
// The request to stop: completes at the first SIGINT or SIGTERM. The listeners are
// installed when the wait first runs; before that both signals keep their default
// action.
#include <boost/asio/awaitable.hpp>

namespace quorlan_mcp::app {

boost::asio::awaitable<void> shutdown_signal();

}  // namespace quorlan_mcp::app
