#pragma once
// A wake-up that any thread may give and one coroutine at a time waits for, with a
// time limit. A wake-up given while nobody waits is kept for the next wait.
#include <atomic>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>

namespace quorlan_mcp::common {

class WakeSignal {
 public:
  // The waiter runs on `executor`.
  explicit WakeSignal(const boost::asio::any_io_executor& executor);
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();
  // True when woken (the wake-up is used up), false when `until` came first.
  boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point until);
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> pending_{false};
  // Its I/O context, when it has one: once that has stopped, its channel's waiters
  // may have been abandoned by the context's teardown and must not be woken.
  boost::asio::io_context* context_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace quorlan_mcp::common
