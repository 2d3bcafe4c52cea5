/*
 * Starts the real HTTP server in-process on a free loopback port and talks to it through a
 * blocking socket client. The constructor spawns a coroutine on the io_context that binds, hands
 * the port back through a promise, serves until stopped and then fulfils `done`. The destructor
 * stops the server, waits, then stops the context and joins every thread. Connection keeps unread
 * bytes in `buffer_`, so several replies on one keep-alive connection are parsed in turn. `fill`
 * is the only step that appends to that buffer, and it is bounded both by the wait it is given and
 * by the deadline.
 */
#include "http_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "web/http/server.hpp"

namespace quorlan_mcp::web::testing {

namespace asio = boost::asio;

// State shared between the test thread and the I/O threads: `blocking` is a two-thread pool given
// to the server as its second executor, and `done` is set once serving returns.
struct TestServer::Impl {
  asio::io_context io;
  asio::thread_pool blocking{2};
  std::unique_ptr<http::Server> server;
  std::promise<void> done;
  std::future<void> done_future = done.get_future();
  std::vector<std::thread> threads;
};

namespace {

// Waits for the farthest steady_clock time, so in practice it does not finish; redirect_error
// turns a cancelled wait into `ec` instead of an exception.
asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

TestServer::TestServer(std::shared_ptr<const http::Router> router, unsigned io_threads, http::ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  std::promise<std::uint16_t> bound;
  auto bound_future = bound.get_future();
  Impl* impl = impl_.get();
  // The lambda takes parameters rather than captures because parameters are copied into the
  // coroutine frame, while captures would die with the temporary lambda. `&bound` stays valid
  // because the constructor blocks on it until it is set.
  asio::co_spawn(
      impl->io,
      [](Impl* running, std::shared_ptr<const http::Router> routes, http::ServerOptions server_options,
         std::promise<std::uint16_t>* port) -> asio::awaitable<void> {
        auto server = co_await http::Server::bind({running->io.get_executor(), running->blocking.get_executor(), nullptr},
                                                  "127.0.0.1:0", std::move(routes), server_options);
        if (!server) {
          // The bind error reaches the test thread as the exception thrown by
          // `bound_future.get()`.
          port->set_exception(std::make_exception_ptr(std::runtime_error(server.error().full_text())));
          co_return;
        }
        running->server = std::move(*server);
        // The server is stored before the port is published, so after `get()` returns, `stop()` on
        // the test thread sees it.
        port->set_value(running->server->port());
        (void)co_await running->server->serve(never());
        // `wait_stopped` watches this; it is set only after serve has returned.
        running->done.set_value();
      }(impl, std::move(router), options, &bound),
      asio::detached);
  // At least one thread runs even when `io_threads` is 0, and the spawned coroutine starts only
  // once `run()` begins here.
  for (unsigned i = 0; i < std::max(1u, io_threads); ++i) impl->threads.emplace_back([impl] { impl->io.run(); });
  port_ = bound_future.get();
}

TestServer::~TestServer() {
  // The order matters: stop serving, wait up to 10 s, then end `run()` even with work left, join
  // the I/O threads, and only then the blocking pool.
  stop();
  if (!wait_stopped(10000)) ADD_FAILURE() << "the server did not stop";
  impl_->io.stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->blocking.join();
}

void TestServer::stop() {
  if (impl_->server) impl_->server->stop();
}

bool TestServer::wait_stopped(int milliseconds) {
  return impl_->done_future.wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
}

Connection::Connection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
  // Each send goes out at once, so a request sent in pieces arrives in pieces.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps writing to a connection the server has closed from raising SIGPIPE. A
    // short send loops on the rest, while an error stops quietly and leaves the close for a later
    // read to notice.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Connection::stop_sending() { ::shutdown(fd_, SHUT_WR); }

bool Connection::fill(int milliseconds) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // The wait is clipped to the time left before the deadline. For example, with 300 ms left a
  // 10000 ms wait becomes 300, and past the deadline it becomes 0, so poll only checks.
  if (left.count() < milliseconds) milliseconds = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, milliseconds) <= 0) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Each call does one recv and returns false on timeout, EOF or error; callers loop until they
  // have enough.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<Reply> Connection::read_reply(bool head) {
  constexpr int kWait = 10000;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(kWait)) {
      ADD_FAILURE() << "no answer: the connection closed or nothing came in time";
      return std::nullopt;
    }
  const std::string head_text = buffer_.substr(0, end);
  // Drops the header and its four-byte blank line; anything after it stays for the body or the
  // next reply.
  buffer_.erase(0, end + 4);
  Reply reply;
  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // Fixed offsets: in "HTTP/1.1 200 OK" the version is characters 0 to 7 and the status is
  // characters 9 to 11.
  reply.version = status_line.substr(0, 8);
  reply.status = std::stoi(status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.add(line.substr(0, colon), value);
  }
  // HEAD replies and 1xx, 204 and 304 carry no body, so reading stops after the header.
  if (head || reply.status == 204 || reply.status == 304 || reply.status < 200) return reply;
  if (auto te = reply.headers.get("transfer-encoding"); te && *te == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill(kWait)) return std::nullopt;
      // The chunk size is hex, so "1a" gives 26; stoul stops at the first non-hex character.
      const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
      // Waits for the size line, the data and its closing CRLF. For "5\r\nhello\r\n", eol is 1 and
      // it needs 1+2+5+2 = 10 bytes.
      while (buffer_.size() < eol + 2 + size + 2)
        if (!fill(kWait)) return std::nullopt;
      reply.body += buffer_.substr(eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      // The zero-size chunk ends the body; its "0\r\n\r\n" has already been consumed above.
      if (size == 0) break;
    }
    return reply;
  }
  // Without Content-Length the body is empty.
  const std::size_t length = std::stoul(std::string(reply.headers.get("content-length").value_or("0")));
  while (buffer_.size() < length)
    if (!fill(kWait)) {
      ADD_FAILURE() << "connection closed inside a body";
      return std::nullopt;
    }
  reply.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return reply;
}

bool Connection::closed_by_server(int milliseconds) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, milliseconds) <= 0) return false;
  char chunk[4096];
  // MSG_PEEK leaves any data in the socket; 0 bytes means an orderly close.
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);  // closed with bytes it did not read: a reset
}

std::string Connection::read_some(int milliseconds) {
  // Returns what one fill brought plus any bytes left over from earlier reads, and empties the
  // buffer.
  fill(milliseconds);
  return std::exchange(buffer_, {});
}

std::string request_text(std::string_view method, std::string_view target,
                         std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    out += name + ": " + value + "\r\n";
    // When any header matching transfer-encoding is given, no Content-Length is added and the body
    // is appended as passed.
    if (http::same_name(name, "transfer-encoding")) chunked = true;
  }
  if (!body.empty() && !chunked) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

Reply fetch(std::uint16_t port, std::string_view method, std::string_view target,
            std::vector<std::pair<std::string, std::string>> headers, std::string_view body) {
  Connection c(port);
  c.send(request_text(method, target, std::move(headers), body));
  auto reply = c.read_reply(method == "HEAD");
  // A failed read yields a default Reply with status 0.
  return reply ? *reply : Reply{};
}

}  // namespace quorlan_mcp::web::testing
