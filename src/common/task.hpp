#pragma once
// The coroutine type of every operation that waits on another service. It runs on
// the event loop and holds no thread while it waits: `co_await` a Task inside a
// Task; `co_spawn` one to start it.
#include <boost/asio/awaitable.hpp>

namespace quorlan_mcp::common {

template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace quorlan_mcp::common
