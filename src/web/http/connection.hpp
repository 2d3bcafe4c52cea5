#pragma once
// One accepted connection of the server: reads requests, routes them, writes the
// answers, while keep-alive holds (server internals).
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/http/router.hpp"

namespace quorlan_mcp::web::http::detail {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket's executor is the connection's strand.
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
             boost::asio::any_io_executor blocking);
  ~Connection();

  // The connection's strand.
  boost::asio::any_io_executor executor() const;
  boost::asio::awaitable<void> run();
  // Finish the request in progress, then close; an idle connection closes at once.
  // Safe from any thread.
  void request_stop();
  // Closes the socket at once, whatever is in progress. Safe from any thread.
  void abort();

  // Since when the connection has waited without a request in progress (steady clock
  // ticks): since it was accepted or its last answer went out, through the reading of
  // a head. kServing from a complete head until the answer has gone, kClosing once
  // claimed. Safe from any thread.
  static constexpr std::int64_t kServing = 0;
  static constexpr std::int64_t kClosing = -1;
  std::int64_t waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }
  // Marks the connection closing when it still waits since `since`: false when it has
  // started a request since (it is then never closed by this claim). Safe from any
  // thread; the caller then aborts it.
  bool claim_waiting(std::int64_t since) {
    return since > kServing && waiting_since_.compare_exchange_strong(since, kClosing, std::memory_order_relaxed);
  }

  class Impl;

 private:
  // Written by the connection's own loop and by a claim.
  std::atomic<std::int64_t> waiting_since_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlan_mcp::web::http::detail
