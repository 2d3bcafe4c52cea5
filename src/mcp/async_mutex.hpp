#pragma once
// A mutex for coroutines: lock() suspends instead of blocking the thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::mcp {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  explicit AsyncMutex(const asio::any_io_executor& executor) : slot_(executor, 1) {}

  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    AsyncMutex* owner_;
  };

  // Holding the one buffered slot of the channel is holding the lock.
  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace quorlan_mcp::mcp
