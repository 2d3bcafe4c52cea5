#pragma once
// One accepted connection of the server: reads requests, routes them, writes the
// answers, while keep-alive holds (server internals).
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

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorlan_mcp::web::http::detail
