#pragma once
// One accepted connection of the server: reads requests, routes them, writes the
// answers, while keep-alive holds (server internals).
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/http/router.hpp"
#include "web/http/standing.hpp"

namespace quorlan_mcp::web::http::detail {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The socket's executor is the connection's own.
  Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const Router> router,
             boost::asio::any_io_executor blocking);
  ~Connection();

  boost::asio::any_io_executor executor() const;
  boost::asio::awaitable<void> run();
  // Finish the request in progress, then close; a waiting connection closes at once.
  // Safe from any thread.
  void request_stop();
  // Closes the socket at once, whatever is in progress. Safe from any thread.
  void abort();

  // Where it is and how it progresses, for the table; a claim marks it closing, and
  // the claimer then aborts it. Safe from any thread.
  Standing& standing() { return standing_; }

  class Impl;

 private:
  Standing standing_;  // moved by the connection's own loop, claimed by the table
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlan_mcp::web::http::detail
