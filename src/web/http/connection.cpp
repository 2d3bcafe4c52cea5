#include "web/http/connection.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/call_on.hpp"
#include "common/log.hpp"
#include "web/http/log_redaction.hpp"
#include "web/http/stream.hpp"
#include "web/http/wire.hpp"

namespace quorlan_mcp::web::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 120s;    // waiting for the next request on a kept-alive connection
constexpr auto kHeaderTimeout = 30s;   // reading one request head
constexpr auto kBodyTimeout = 60s;     // reading one request body
constexpr auto kWriteTimeout = 60s;    // writing one answer or one piece of a stream
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// An unread body is drained for this long, up to this much, before closing, so that
// the client sees the answer instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
constexpr std::string_view kTraceTarget = "http_trace";

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_parse_error(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

class Connection::Impl final : public Exchange {
 public:
  Impl(tcp::socket socket, std::shared_ptr<const Router> router, asio::any_io_executor blocking)
      : stream_(std::move(socket)), router_(std::move(router)), blocking_(std::move(blocking)) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  asio::awaitable<void> run() {
    for (;;) {
      if (buffer_.size() == 0) {
        idle_ = true;
        if (stop_) break;
        stream_.expires_after(kIdleTimeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
        idle_ = false;
        if (ec) break;
        buffer_.commit(n);
      }
      const bool keep = co_await serve_one();
      if (!keep || stop_) break;
    }
    co_await close();
  }

  void request_stop() {
    stop_ = true;
    if (idle_) stream_.cancel();
  }

  void abort() {
    stop_ = broken_ = true;
    stream_.close();
  }

  // Exchange, for mounted endpoints.
  Request& request() override { return request_; }

  using Exchange::read_body;
  asio::awaitable<common::Result<std::string>> read_body(std::size_t limit, std::string owner) override {
    body_owner_ = std::move(owner);
    if (auto ok = co_await read_request_body(limit); !ok) {
      if (body_refused_) co_await respond(body_busy());
      co_return std::unexpected(std::move(ok.error()));
    }
    co_return std::move(parser_->get().body());
  }

  asio::awaitable<common::Status> respond(Response response) override {
    if (responded_) co_return common::fail("the answer was already sent");
    decline_body();
    responded_ = true;
    status_ = response.status;
    router_->finish(response);
    auto message = wire::to_message(std::move(response), version_, keep_alive(), head_only_);
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, message, tuple_awaitable);
    if (ec) broken_ = true;
    co_return written(ec);
  }

  asio::awaitable<common::Status> start_stream(int status, Headers headers) override {
    if (responded_) co_return common::fail("the answer was already sent");
    decline_body();
    responded_ = true;
    streaming_ = true;
    status_ = status;
    Response head{status, std::move(headers), {}};
    router_->finish(head);
    unsent_ = wire::stream_head(status, head.headers, version_, keep_alive());
    co_return common::Status{};
  }

  asio::awaitable<common::Status> write(std::string_view data) override {
    if (!streaming_ || stream_finished_) co_return common::fail("no stream is open");
    if (broken_) co_return common::fail("the connection is closed");
    if (data.empty()) co_return common::Status{};  // an empty chunk would end the body
    co_return co_await send_chunk(data, false);
  }

  asio::awaitable<common::Status> finish(std::string_view last_data) override {
    if (!streaming_ || stream_finished_) co_return common::fail("no stream is open");
    stream_finished_ = true;
    if (broken_) co_return common::fail("the connection is closed");
    co_return co_await send_chunk(last_data, true);
  }

  // Reads without a deadline (an event stream may stay open for long) and never waits
  // in a synchronous call: readiness reported by the reactor may be stale, for example
  // when the body that raised it has already been read.
  asio::awaitable<void> client_gone() override {
    auto& socket = stream_.socket();
    for (;;) {
      if (broken_) co_return;
      auto [ec, n] = co_await socket.async_read_some(buffer_.prepare(kReadChunk), tuple_awaitable);
      if (ec || n == 0) co_return;
      buffer_.commit(n);  // a pipelined request: kept for later
      if (buffer_.size() > kHeaderLimit) co_return;
    }
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }
  asio::any_io_executor blocking() override { return blocking_; }

 private:
  static common::Status written(const beast::error_code& ec) {
    if (ec) return common::fail(ec.message());
    return {};
  }

  // The head of a stream not sent yet, a chunk of `data` (none when empty) and, when
  // `last`, the end of the body, in one write; the chunk's bytes are sent from where
  // they are, not copied.
  asio::awaitable<common::Status> send_chunk(std::string_view data, bool last) {
    std::string tail;
    if (!data.empty()) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      unsent_.append(size, static_cast<std::size_t>(n));
      tail = "\r\n";
    }
    if (last) tail += wire::kLastChunk;
    const std::array<asio::const_buffer, 3> pieces{asio::buffer(unsent_), asio::buffer(data), asio::buffer(tail)};
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, pieces, tuple_awaitable);
    unsent_.clear();
    if (ec) broken_ = true;
    co_return written(ec);
  }

  bool keep_alive() const { return request_keep_alive_ && !stop_ && !body_unread_ && !broken_; }

  bool body_done() const { return parser_ && parser_->is_done(); }

  bool expects_continue() const {
    const auto expect = request_.headers.get("expect");
    return expect && same_name(*expect, "100-continue");
  }

  // A body that came with its head is parsed from the buffer at once, without an I/O
  // operation whose completion would be handed to another thread. True when the body
  // is complete; `ec` is set on a parse error.
  bool parse_buffered_body(beast::error_code& ec) {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) break;
    }
    return !ec && parser_->is_done();
  }

  static Response body_busy() {
    Response busy = Response::text(503, std::string(kBodyBusyText));
    busy.headers.add("Retry-After", std::string(kBodyBusyRetryAfter));
    return busy;
  }

  // Room in the payload budget, for the body's owner, for the `read` bytes of the body
  // that have come, held until the request is done: taken as the bytes come, one read
  // at a time, never for an announced length or a buffer's spare capacity, so a body
  // takes the same room chunked or not. Small bodies, and a server without a budget,
  // need none. False when no room came in time: a body waits for room at most the
  // budget's patience in all, so that bodies that all hold room and all wait for more
  // cannot keep each other waiting past it.
  asio::awaitable<bool> hold_body_room(std::size_t read) {
    auto* budget = router_->payload_budget();
    if (!budget || read <= kLargeBodyBytes || read <= body_room_.bytes()) co_return true;
    const auto asked = std::chrono::steady_clock::now();
    auto more = co_await budget->reserve(body_owner_, read - body_room_.bytes(),
                                         common::MemoryBudget::Priority::Incoming, body_patience_);
    body_patience_ -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    if (!more) co_return false;
    body_room_.absorb(std::move(*more));
    co_return true;
  }

  // A body the budget has no room for is not read; the connection closes after the answer.
  common::Status refuse_body() {
    body_refused_ = body_unread_ = true;
    return common::fail("no memory is free for the body");
  }

  // Reads the body into the parser, at most `limit` bytes.
  asio::awaitable<common::Status> read_request_body(std::size_t limit) {
    if (body_done()) co_return common::Status{};
    if (body_unread_ || broken_) co_return common::fail("length limit exceeded");
    const auto length = parser_->content_length();
    if (length && *length > limit) {
      body_unread_ = true;
      co_return common::fail("length limit exceeded");
    }
    if (expects_continue() && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kWriteTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
      if (ec) {
        broken_ = true;
        co_return common::fail(ec.message());
      }
    }
    parser_->body_limit(limit);
    beast::error_code ec;
    parse_buffered_body(ec);
    stream_.expires_after(kBodyTimeout);
    while (!ec) {
      // What has come takes its room before more is read.
      if (!co_await hold_body_room(parser_->get().body().size())) co_return refuse_body();
      if (parser_->is_done()) break;
      auto [read_ec, n] = co_await bhttp::async_read_some(stream_, buffer_, *parser_, tuple_awaitable);
      ec = read_ec;
    }
    if (ec == bhttp::error::body_limit) {
      body_unread_ = true;
      co_return common::fail("length limit exceeded");
    }
    if (ec) {
      broken_ = true;
      co_return common::fail(ec.message());
    }
    co_return common::Status{};
  }

  // A body nobody reads (the request was refused before its handler, or its endpoint
  // answered without it): taken from the buffer when all of it came with the head, so
  // that the connection can go on, else left unread, and the connection closes after
  // the answer. No I/O, no room.
  void decline_body() {
    if (!parser_ || body_done() || body_unread_ || broken_) return;
    const auto length = parser_->content_length();
    if (!length || *length <= buffer_.size()) {
      beast::error_code ec;
      parser_->body_limit(buffer_.size());  // a chunked body: what is buffered at most
      if (parse_buffered_body(ec)) return;
    }
    body_unread_ = true;
  }

  asio::awaitable<bool> serve_one() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    request_ = {};
    body_owner_.clear();
    body_patience_ = common::MemoryBudget::kDefaultPatience;
    responded_ = streaming_ = stream_finished_ = continue_sent_ = body_unread_ = body_refused_ = false;
    head_only_ = false;
    status_ = 0;

    stream_.expires_after(kHeaderTimeout);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, *parser_, tuple_awaitable);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        version_ = 11;
        request_keep_alive_ = false;
        body_unread_ = true;
        co_await respond(Response::empty(431));
      } else if (is_parse_error(ec)) {
        version_ = 11;
        request_keep_alive_ = false;
        body_unread_ = true;
        co_await respond(Response::empty(400));
      }
      co_return false;
    }
    const auto& head = parser_->get();
    version_ = head.version();
    request_keep_alive_ = head.keep_alive();
    request_ = wire::to_request(head.base(), remote_);
    if (!wire::transfer_coding_frames_body(request_)) {
      // The body's end is unknown: nothing more can be read on this connection.
      request_keep_alive_ = false;
      body_unread_ = true;
      co_await respond(Response::empty(400));
      co_return false;
    }
    const auto started = std::chrono::steady_clock::now();
    QN_DEBUG(kTraceTarget, "started processing request", {"method", request_.method},
             {"uri", redact_query_values(request_.target)}, {"remote", remote_});

    const Router::Route route = router_->route(request_);
    switch (route.kind) {
      case Router::Route::Kind::Handle:
        co_await serve_handler(route);
        break;
      case Router::Route::Kind::Mount:
        co_await serve_mount(route);
        break;
      default:
        co_await respond(router_->answer_without_handler(route));
        break;
    }

    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (status_ >= 500)
      QN_ERROR(kTraceTarget, "response failed", {"status", std::to_string(status_)},
               {"latency_us", std::to_string(latency.count())});
    else
      QN_DEBUG(kTraceTarget, "finished processing request", {"status", std::to_string(status_)},
               {"latency_us", std::to_string(latency.count())});
    const bool keep = keep_alive() && body_done() && (!streaming_ || stream_finished_);
    // The body goes, and its room with it.
    std::string().swap(request_.body);
    parser_.reset();
    body_room_ = {};
    co_return keep;
  }

  asio::awaitable<void> serve_handler(const Router::Route& route) {
    if (auto body = co_await read_request_body(router_->body_limit()); body) {
      request_.body = std::move(parser_->get().body());
    } else if (body_refused_) {
      co_await respond(body_busy());
      co_return;
    } else if (body_unread_) {
      request_.body_over_limit = true;
    } else {
      co_return;  // the client went away
    }
    head_only_ = route.head;
    Response response;
    try {
      if (route.async_handler) {
        response = co_await Router::serve_async(route, request_, blocking_);
      } else {
        const Handler* handler = route.handler;
        response = co_await common::call_on(blocking_, [&] { return (*handler)(request_); });
      }
    } catch (const std::exception& e) {
      QN_ERROR(kTraceTarget, "handler failed", {"error", e.what()});
      response = Response::empty(500);
    }
    co_await respond(std::move(response));
  }

  asio::awaitable<void> serve_mount(const Router::Route& route) {
    if (route.guard) {
      std::optional<Response> refused;
      try {
        const Middleware* guard = route.guard;
        refused = co_await common::call_on(blocking_, [&] { return (*guard)(request_); });
      } catch (const std::exception& e) {
        QN_ERROR(kTraceTarget, "guard failed", {"error", e.what()});
        refused = Response::empty(500);
      }
      if (refused) {
        co_await respond(std::move(*refused));
        co_return;
      }
    }
    try {
      co_await route.endpoint->serve(*this);
    } catch (const std::exception& e) {
      QN_ERROR(kTraceTarget, "endpoint failed", {"error", e.what()});
      broken_ = broken_ || streaming_;
    }
    if (!responded_)
      co_await respond(Response::empty(500));
    else if (streaming_ && !stream_finished_)
      (void)co_await finish({});
  }

  asio::awaitable<void> close() {
    beast::error_code ec;
    auto& socket = stream_.socket();
    if (body_unread_ && !broken_ && socket.is_open()) {
      // Drain what the client is still sending before closing.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      std::size_t drained = 0;
      stream_.expires_after(kLingerTime);
      while (drained < kLingerBytes) {
        beast::flat_buffer sink;
        auto [read_ec, n] = co_await stream_.async_read_some(sink.prepare(kReadChunk), tuple_awaitable);
        if (read_ec) break;
        drained += n;
      }
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Router> router_;
  asio::any_io_executor blocking_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string unsent_;  // of a stream: bytes waiting for the next write
  common::MemoryBudget::Reservation body_room_;  // of the request's large body
  std::string body_owner_;                       // of the request's body room
  std::chrono::milliseconds body_patience_{};    // left to the body's waits for room
  Request request_;
  unsigned version_ = 11;
  bool request_keep_alive_ = true;
  bool idle_ = false;
  bool stop_ = false;
  bool responded_ = false;
  bool streaming_ = false;
  bool stream_finished_ = false;
  bool continue_sent_ = false;
  bool body_unread_ = false;
  bool body_refused_ = false;  // no room in the payload budget: answered 503
  bool broken_ = false;
  bool head_only_ = false;
  int status_ = 0;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<const Router> router, asio::any_io_executor blocking)
    : impl_(std::make_unique<Impl>(std::move(socket), std::move(router), std::move(blocking))) {}

Connection::~Connection() = default;

asio::any_io_executor Connection::executor() const { return impl_->executor(); }

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  co_await impl_->run();
}

void Connection::request_stop() {
  asio::post(impl_->executor(), [self = shared_from_this()] { self->impl_->request_stop(); });
}

void Connection::abort() {
  asio::post(impl_->executor(), [self = shared_from_this()] { self->impl_->abort(); });
}

}  // namespace quorlan_mcp::web::http::detail
