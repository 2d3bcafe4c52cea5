#pragma once
// The HTTP/1.1 server: a listener and one coroutine per connection. Every read has a
// deadline; keep-alive is honoured. Connections are capped: beyond the cap a new
// connection makes room by closing the one that progresses least, whatever its phase
// (waiting, reading a head or body, writing an answer): the one whose last exchange
// (its accept, or its last answer) completed longest ago, never one whose request the
// server works on, an event stream, or one moving at a useful rate on average (see
// Standing); when none of those may close, the oldest event stream of the account
// holding the most connections; when none may close, the newcomer is accepted and
// closed at once. Stopping closes the listener, asks the mounted endpoints to end
// their event streams, lets requests in progress finish, closes idle kept-alive
// connections and waits for every connection to end; at the drain deadline the
// connections still open are closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/loop_set.hpp"
#include "web/http/router.hpp"

namespace quorlan_mcp::web::http {

namespace asio = boost::asio;

struct Executors {
  asio::any_io_executor io;        // the listener, and the server's own state
  asio::any_io_executor blocking;  // synchronous handlers
  // Set: each connection lives on the next of these loops (one thread each), on its
  // plain executor. Unset: on a strand of `io`.
  std::shared_ptr<common::LoopSet> loops;
};

struct ServerOptions {
  // Connections open at once; 0: derived from the descriptor limit (connection_cap).
  std::size_t max_connections = 0;
  // How long stopping waits for connections before closing them.
  std::chrono::milliseconds drain_deadline{10000};
};

class Server {
 public:
  // Resolves "host:port" (on the blocking pool) and binds the first address that
  // accepts, with address re-use on. The error is the last system error, or "could
  // not resolve to any address".
  static asio::awaitable<common::Result<std::unique_ptr<Server>>> bind(Executors executors, std::string bind_addr,
                                                                       std::shared_ptr<const Router> router,
                                                                       ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the kernel's choice for port 0).
  std::uint16_t port() const;

  // Serves until `shutdown` completes or stop() is called, then drains; returns
  // once every connection has ended or the drain deadline has forced them closed.
  // An accept failure other than the stop is the error.
  asio::awaitable<common::Status> serve(asio::awaitable<void> shutdown);
  // Asks the serving loop to stop; safe from any thread.
  void stop();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quorlan_mcp::web::http
