#pragma once
// The real HTTP server on 127.0.0.1, port 0, serving a router in-process, and a
// small blocking HTTP/1.1 client over a plain socket.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/http/headers.hpp"
#include "web/http/router.hpp"
#include "web/http/server.hpp"

namespace quorlan_mcp::web::testing {

class TestServer {
 public:
  // The I/O runs on `io_threads` threads.
  explicit TestServer(std::shared_ptr<const http::Router> router, unsigned io_threads = 1,
                      http::ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Asks the server to stop; wait_stopped() blocks until serving has returned.
  void stop();
  // True when serving returned within the time.
  bool wait_stopped(int milliseconds);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

struct Reply {
  std::string version;  // of the status line: "HTTP/1.1"
  int status = 0;
  http::Headers headers;
  std::string body;
};

// One connection to the server; requests go one after another (keep-alive).
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  // Half-closes the connection: the server reads the end of the stream.
  void stop_sending();
  // Reads one answer (Content-Length or chunked body; none for `head`). Fails the test
  // and returns nothing when the connection closes first or nothing comes for 10
  // seconds, or the deadline passes.
  std::optional<Reply> read_reply(bool head = false);
  // A time after which reads give up.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  // True when the server has closed the connection (reads EOF, or a reset, within the time).
  bool closed_by_server(int milliseconds);
  // Reads whatever arrives within the time (for streams).
  std::string read_some(int milliseconds);

 private:
  bool fill(int milliseconds);
  int fd_ = -1;
  std::string buffer_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// A whole request text: method, target, headers, body (Content-Length added when a
// body is given and no Transfer-Encoding is set).
std::string request_text(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {});

// One request on a fresh connection.
Reply fetch(std::uint16_t port, std::string_view method, std::string_view target,
            std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {});

// Waits, polling for at most ten seconds, until `done` holds; false when it never did.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace quorlan_mcp::web::testing
