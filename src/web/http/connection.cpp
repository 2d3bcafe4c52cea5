#include "web/http/connection.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/errc.hpp>

#include "common/call_on.hpp"
#include "common/log.hpp"
#include "common/memory_reserve.hpp"
#include "web/http/body.hpp"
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

using Clock = Standing::Clock;
using Phase = Standing::Phase;

constexpr auto kIdleTimeout = 120s;    // waiting for the next request on a kept-alive connection
constexpr auto kHeaderTimeout = 30s;   // reading one request head, from its first byte
constexpr auto kWriteTimeout = 60s;    // writing one answer or one piece of a stream
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// The room of a read that waits for the client: small, so that a waiting connection,
// or one that sent part of a head, holds little more than it was sent. Reads that
// fill their room double it, up to kReadMost.
constexpr std::size_t kIdleRead = 1024;
// Empty lines dropped before a request line; the next one is the parser's (400).
constexpr std::size_t kMaxEmptyLines = 8;
// The most the read buffer holds: a whole head and a few reads. A chunk line or a
// trailer is refused as soon as it passes a head's limit.
constexpr std::size_t kBufferLimit = kHeaderLimit + 4 * kReadChunk;
// The most one read of a head or body takes in.
constexpr std::size_t kReadMost = 64 * 1024;
static_assert(kReadMost < kBufferLimit);
// The most one write of an answer hands the socket (as Asio's own default).
constexpr std::size_t kWriteMost = 64 * 1024;
// An unread body is drained for this long, up to this much, before closing, so that
// the client sees the answer instead of a reset.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// An answer that holds room in the payload budget is written in pieces of this size.
constexpr std::size_t kAnswerPiece = 1024 * 1024;
constexpr std::string_view kTraceTarget = "http_trace";

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_parse_error(const beast::error_code& ec) {
  return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool is_out_of_memory(const beast::error_code& ec) {
  return ec == boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
}

std::chrono::milliseconds until(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

Response body_busy() {
  Response busy = Response::text(503, std::string(kBodyBusyText));
  busy.headers.add("Retry-After", std::string(kBodyBusyRetryAfter));
  return busy;
}

// A handler whose allocation failed.
Response handler_busy() {
  Response busy = Response::text(503, std::string(kLaneBusyText));
  busy.headers.add("Retry-After", std::string(kBodyBusyRetryAfter));
  return busy;
}

// Where a chunked body's next line stands in `buffered`, which starts where the parser
// is between chunks (`after_data`: behind a chunk's data, whose CRLF comes first).
// A chunk line may hold `limit` bytes before its CRLF; the trailer after the last
// chunk's line, `limit` bytes of fields with their CRLFs. Judged on the bytes, not on
// the reads that brought them.
enum class LineCheck { Whole, NeedMore, TooLong };
LineCheck check_chunk_line(std::string_view buffered, bool after_data, std::size_t limit) {
  const std::size_t start = after_data ? 2 : 0;
  if (buffered.size() < start) return LineCheck::NeedMore;
  const std::size_t lf = buffered.find('\n', start);
  if (lf == std::string_view::npos) {
    // Its CR may have come without its LF.
    const std::size_t held = buffered.size() - start - (buffered.ends_with('\r') ? 1 : 0);
    return held > limit ? LineCheck::TooLong : LineCheck::NeedMore;
  }
  const std::size_t line = lf - start - (lf > start && buffered[lf - 1] == '\r' ? 1 : 0);
  if (line > limit) return LineCheck::TooLong;
  // The last chunk (a size of zeros) has the trailer behind its line.
  const std::string_view text = buffered.substr(start, lf - start);
  const std::size_t digits = text.find_first_not_of('0');
  const bool last = digits != 0 && (digits == std::string_view::npos || !std::isxdigit(static_cast<unsigned char>(text[digits])));
  if (!last) return LineCheck::Whole;
  const std::size_t fields = lf + 1;
  // The trailer ends with an empty line: CRLF at its start, or CRLF CRLF after a field.
  const std::size_t end = buffered.substr(fields).starts_with("\r\n") ? fields : buffered.find("\r\n\r\n", fields);
  if (end == std::string_view::npos) {
    const std::size_t held = buffered.size() - fields;
    return held > limit + 1 ? LineCheck::TooLong : LineCheck::NeedMore;
  }
  const std::size_t trailer = end == fields ? 0 : end + 2 - fields;
  return trailer > limit ? LineCheck::TooLong : LineCheck::Whole;
}

// Why a body was not read to its end.
enum class BodyFault {
  None,
  Gone,       // the client went away, cut the body short, stopped sending or sent too slowly: no answer
  OverLimit,  // more than the limit: the caller answers 413
  Broken,     // its framing is broken (a chunk line or trailer too, that does not fit): 400
  NoRoom,     // no room in the payload budget, or an allocation failed: 503
  NoSpool,    // the spool cannot take the body (its cap, a full disk): 503
};

// The answer to a body the spool cannot take; the reason goes to the log, not to the
// client (it names the server's directory).
Response spool_refusal(std::string_view reason) {
  QN_WARN(kTraceTarget, "a request body could not be spooled", {"reason", std::string(reason)});
  Response busy = Response::text(503, std::string(kBodySpoolText));
  busy.headers.add("Retry-After", std::string(kBodyBusyRetryAfter));
  return busy;
}

// A spooled body's file and its read-only mapping, kept together.
struct SpooledBody {
  common::SpoolFile file;
  common::SpoolView view;
};

// A spooling body, whole in its file, given mapped (blocking: run on the pool).
common::Result<ReceivedBody> map_spooled(wire::BodyStore& body) {
  auto held = std::make_shared<SpooledBody>();
  held->file = std::move(body.file);
  auto view = held->file.map();
  if (!view) return std::unexpected(std::move(view.error()));
  held->view = std::move(*view);
  const std::string_view mapped = held->view.bytes();
  return ReceivedBody{{}, std::move(held), mapped};
}

// What became of the request's body.
enum class BodyState {
  Pending,    // not read (yet)
  Continued,  // "100 Continue" was sent, the body is being read
  Read,       // read to its end
  Unread,     // refused or not read: the connection closes after the answer
};

// How far the request's answer went.
enum class AnswerState { None, Whole, Streaming, Finished };

// How the connection ends: not yet, after the request in progress, or now (the
// socket is closed or no longer usable).
enum class Ending { No, AfterRequest, Now };

// The request in progress.
struct Current {
  unsigned version = 11;
  bool keep_alive = true;  // as the client asked
  bool head_only = false;
  BodyState body = BodyState::Pending;
  AnswerState answer = AnswerState::None;
  int status = 0;
};

}  // namespace

// A connection's life, in order: it waits for a request, reads its head, reads its
// body (for a handler, or when its endpoint asks), is with the handler, writes the
// answer, and waits again while kept alive; then it closes. Each step enters its
// phase in the Standing the table reads; a connection claimed by the table enters no
// phase more and closes.
class Connection::Impl final : public Exchange {
 public:
  Impl(tcp::socket socket, std::shared_ptr<const Router> router, asio::any_io_executor blocking, Standing& standing)
      : stream_(std::move(socket)), router_(std::move(router)), blocking_(std::move(blocking)), standing_(standing) {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  asio::awaitable<void> run() {
    for (;;) {
      if (buffer_.size() == 0) {
        const bool came = co_await wait_for_request();
        if (!came) break;
      }
      // An allocation that fails ends the request in progress, not the process.
      bool keep = false;
      bool out_of_memory = false;
      try {
        keep = co_await serve_one();
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (const std::length_error&) {
        out_of_memory = true;
      }
      if (out_of_memory) {
        co_await answer_out_of_memory();
        break;
      }
      if (!keep || ending_ != Ending::No) break;
    }
    (void)standing_.enter(Phase::Closing);
    co_await close();
  }

  void request_stop() {
    if (ending_ == Ending::No) ending_ = Ending::AfterRequest;
    if (standing_.phase() == Phase::Waiting) stream_.cancel();
  }

  void abort() {
    ending_ = Ending::Now;
    room_wait_.emit(asio::cancellation_type::terminal);  // a body waiting for room stops waiting
    stream_.close();
  }

  // Exchange, for mounted endpoints.
  Request& request() override { return request_; }
  void signed_in(std::uint64_t account) override { standing_.account(account); }
  void event_stream() override { standing_.event_stream(Clock::now()); }
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  asio::any_io_executor blocking() override { return blocking_; }

 private:
  // --- Waiting --------------------------------------------------------------------

  // With nothing buffered, the buffer goes and one small read waits. A new connection
  // must start its request soon; a kept-alive one may wait longer for the next.
  asio::awaitable<bool> wait_for_request() {
    if (ending_ != Ending::No) co_return false;
    read_room_ = kIdleRead;
    const std::size_t room = fit_buffer(kIdleRead);
    stream_.expires_after(exchanges_ > 0 ? Clock::duration(kIdleTimeout) : Clock::duration(router_->first_request_time()));
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), tuple_awaitable);
    if (ec) co_return false;
    took(room, n);
    co_return true;
  }

  // --- Reading a head ---------------------------------------------------------------

  // One request, from its head to its answer; true when the connection goes on.
  asio::awaitable<bool> serve_one() {
    if (!standing_.enter(Phase::Head)) co_return abandon();
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    chunk_left_ = 0;
    after_chunk_ = false;
    parser_->on_chunk_header(on_chunk_header_);
    request_ = {};
    body_owner_.clear();
    current_ = {};

    if (auto ec = co_await read_head()) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        co_await refuse_head(431);
      } else if (is_parse_error(ec)) {
        co_await refuse_head(400);
      }
      co_return false;
    }
    ++exchanges_;
    const auto& head = parser_->get();
    current_.version = head.version();
    current_.keep_alive = head.keep_alive();
    request_ = wire::to_request(head.base(), remote_);
    if (wire::request_framing(request_, parser_->chunked()) == wire::Framing::Refused) {
      // The body's end is unknown: nothing more can be read on this connection.
      current_.keep_alive = false;
      current_.body = BodyState::Unread;
      co_await respond(Response::empty(400));
      co_return false;
    }
    const auto started = Clock::now();
    QN_DEBUG(kTraceTarget, "started processing request", {"method", request_.method},
             {"uri", redact_query_values(request_.target)}, {"remote", remote_});

    const Router::Route route = router_->route(request_);
    if (!common::memory_reserve::ready()) {
      // Memory ran short: no new work until it is back.
      current_.keep_alive = false;
      decline_body();
      co_await respond(body_busy());
      co_return false;
    }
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

    const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    if (current_.status >= 500)
      QN_ERROR(kTraceTarget, "response failed", {"status", std::to_string(current_.status)},
               {"latency_us", std::to_string(latency.count())});
    else
      QN_DEBUG(kTraceTarget, "finished processing request", {"status", std::to_string(current_.status)},
               {"latency_us", std::to_string(latency.count())});
    const bool keep = keep_alive() && body_done() && current_.answer != AnswerState::Streaming;
    // The request goes, its body's room with it.
    request_ = {};
    std::string().swap(unsent_);
    parser_.reset();
    body_room_ = {};
    // The exchange completed: the table judges the connection from now on.
    co_return keep && standing_.settle(Clock::now());
  }

  // Claimed by the table: it closes unanswered.
  bool abandon() {
    ending_ = Ending::Now;
    return false;
  }

  // Reads and parses the request head, within the head's time-out. Empty lines before
  // its request line are dropped.
  asio::awaitable<beast::error_code> read_head() {
    const auto deadline = Clock::now() + kHeaderTimeout;
    std::size_t empty_lines = 0;
    for (;;) {
      if (!parser_->got_some() && drop_empty_lines(empty_lines)) {
        if (auto ec = co_await fill_buffer(deadline)) co_return ec;
        continue;
      }
      if (auto ec = parse_buffered(true)) co_return ec;
      if (parser_->is_header_done()) co_return beast::error_code{};
      if (auto ec = co_await fill_buffer(deadline)) co_return ec;
    }
  }

  // A head that is too large (431) or broken (400): answered, then the connection closes.
  asio::awaitable<void> refuse_head(int status) {
    current_.version = 11;
    current_.keep_alive = false;
    current_.body = BodyState::Unread;
    co_await respond(Response::empty(status));
  }

  // Drops the empty lines (CRLF, or a bare LF) at the front of the buffer, at most
  // kMaxEmptyLines in all (`dropped`). True when more bytes are needed first: the
  // buffer is empty, or holds a CR alone, and more lines may still be dropped.
  bool drop_empty_lines(std::size_t& dropped) {
    while (dropped < kMaxEmptyLines) {
      const auto* bytes = static_cast<const char*>(buffer_.data().data());
      const std::size_t size = buffer_.size();
      if (size == 0) return true;
      std::size_t line = 0;
      if (bytes[0] == '\n')
        line = 1;
      else if (bytes[0] == '\r' && size == 1)
        return true;
      else if (bytes[0] == '\r' && bytes[1] == '\n')
        line = 2;
      else
        return false;
      buffer_.consume(line);
      ++dropped;
    }
    return false;
  }

  // Parses what the buffer holds, without I/O, until the parser needs more or has the
  // head (`head`) or the whole message. A parse error is returned.
  beast::error_code parse_buffered(bool head) {
    beast::error_code ec;
    while (buffer_.size() > 0 && !(head ? parser_->is_header_done() : parser_->is_done())) {
      const bool between_chunks = !head && parser_->is_header_done() && parser_->chunked() && chunk_left_ == 0;
      if (between_chunks) {
        const auto bytes = buffer_.data();
        const auto check = check_chunk_line({static_cast<const char*>(bytes.data()), bytes.size()}, after_chunk_,
                                            kHeaderLimit);
        if (check == LineCheck::TooLong) return bhttp::error::bad_chunk;
        if (check == LineCheck::NeedMore) return {};
      }
      const std::size_t body_before = parser_->get().body().size();
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // A field longer than the fields can hold (a trailer's): the framing's fault, not
        // memory's. A failed allocation is std::bad_alloc and goes on up.
        return bhttp::error::header_limit;
      }
      chunk_left_ -= std::min<std::uint64_t>(chunk_left_, parser_->get().body().size() - body_before);
      buffer_.consume(used);
      if (ec == bhttp::error::bad_version && wire::lower_minor_version(buffer_.data())) continue;
      if (ec == bhttp::error::need_more) return {};
      if (ec || used == 0) break;
    }
    return ec;
  }

  // One read of at most `most` bytes from the socket into the buffer, ended at
  // `deadline`; never past the buffer's maximum (a full buffer is buffer_overflow,
  // with nothing read).
  asio::awaitable<beast::error_code> fill_buffer(Clock::time_point deadline, std::size_t most = kReadMost) {
    const std::size_t room = fit_buffer(most);
    if (room == 0) co_return bhttp::error::buffer_overflow;
    stream_.expires_at(deadline);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room), tuple_awaitable);
    took(room, n);
    if (ec == asio::error::eof) {
      // The client stopped sending in the middle of a message.
      if (!parser_->got_some()) co_return bhttp::error::end_of_stream;
      parser_->put_eof(ec);
      if (!ec) ec = bhttp::error::partial_message;  // a request never ends by closing
    }
    co_return ec;
  }

  // The room of the next read, at most `most`: what the reads bring decides it (see
  // kIdleRead). A buffer much larger than that gives its memory back first.
  std::size_t fit_buffer(std::size_t most) {
    const std::size_t room = std::min({most, read_room_, buffer_.max_size() - buffer_.size()});
    if (buffer_.capacity() > 2 * (buffer_.size() + room) + kIdleRead) buffer_.shrink_to_fit();
    return room;
  }

  // `n` bytes came into a read's `room`.
  void took(std::size_t room, std::size_t n) {
    buffer_.commit(n);
    read_room_ = n >= room ? std::min(kReadMost, std::max(read_room_, 2 * room)) : kIdleRead;
  }

  // --- Reading a body -------------------------------------------------------------

  using Exchange::read_body;
  asio::awaitable<common::Result<std::string>> read_body(std::size_t limit, std::string owner) override {
    body_owner_ = std::move(owner);
    if (auto ok = co_await read_request_body(limit); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return std::move(parser_->get().body().bytes);
  }

  asio::awaitable<common::Result<ReceivedBody>> read_whole_body(std::size_t limit, std::string owner) override {
    body_owner_ = std::move(owner);
    if (parser_ && !body_done()) parser_->get().body().spool = router_->spool();
    if (auto ok = co_await read_request_body(limit); !ok) co_return std::unexpected(std::move(ok.error()));
    auto& body = parser_->get().body();
    if (!body.spooling) co_return ReceivedBody{std::move(body.bytes), nullptr, {}};
    auto mapped = co_await common::call_on(blocking_, [&body] { return map_spooled(body); });
    if (!mapped) {
      co_await respond(spool_refusal(mapped.error().message()));
      co_return std::unexpected(std::move(mapped.error()));
    }
    co_return std::move(*mapped);
  }

  bool body_done() const { return parser_ && parser_->is_done(); }

  bool expects_continue() const {
    const auto expect = request_.headers.get("expect");
    return expect && same_name(*expect, "100-continue");
  }

  // Reads the body into the parser, at most `limit` bytes. A body whose framing is
  // broken is answered 400, one with no room 503, here; one over the limit is left to
  // the caller (413); one the client cut short or stopped sending gets no answer.
  asio::awaitable<common::Status> read_request_body(std::size_t limit) {
    if (body_done()) co_return common::Status{};
    if (current_.body == BodyState::Unread || ending_ == Ending::Now) co_return common::fail("length limit exceeded");
    const auto length = parser_->content_length();
    if (length && *length > limit) {
      current_.body = BodyState::Unread;
      co_return common::fail("length limit exceeded");
    }
    if (!standing_.enter(Phase::Body)) {
      abandon();
      co_return common::fail("the connection is closed");
    }
    standing_.start_transfer(Clock::now());  // its wait for room included
    if (expects_continue() && current_.body == BodyState::Pending) {
      current_.body = BodyState::Continued;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(kWriteTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), tuple_awaitable);
      if (ec) {
        ending_ = Ending::Now;
        co_return common::fail(ec.message());
      }
    }
    parser_->body_limit(limit);
    std::optional<std::uint64_t> announced;
    if (length) announced = *length;
    const BodyFault fault = co_await read_body_bytes(limit, announced);
    if (!standing_.enter(Phase::Handler)) {
      abandon();
      co_return common::fail("the connection is closed");
    }
    switch (fault) {
      case BodyFault::None:
        current_.body = BodyState::Read;
        co_return common::Status{};
      case BodyFault::OverLimit:
        current_.body = BodyState::Unread;
        co_return common::fail("length limit exceeded");
      case BodyFault::Broken:
        current_.body = BodyState::Unread;
        co_await respond(Response::empty(400));
        co_return common::fail("the body's framing is broken");
      case BodyFault::NoRoom:
        // The body is not read on; the connection closes after the answer.
        current_.body = BodyState::Unread;
        co_await respond(body_busy());
        co_return common::fail("no memory is free for the body");
      case BodyFault::NoSpool:
        current_.body = BodyState::Unread;
        co_await respond(spool_refusal(spool_failure_));
        co_return common::fail("the spool has no room for the body");
      case BodyFault::Gone:
        break;
    }
    ending_ = Ending::Now;
    co_return common::fail("the body did not come");
  }

  // Reads and parses the body to its end, `length` bytes when announced, else chunked
  // up to `limit`. Each read waits at most the pace's gap and the whole body, its wait
  // for room included, its time-out; over each window spent waiting for the client, the
  // body must come at the pace's minimum rate.
  asio::awaitable<BodyFault> read_body_bytes(std::size_t limit, std::optional<std::uint64_t> length) {
    const BodyPace& pace = router_->body_pace();
    const auto whole_deadline = Clock::now() + pace.whole;
    if (length) {
      const bool room = co_await take_body_room(announced_room(*length), whole_deadline);
      if (!room) co_return BodyFault::NoRoom;
    }
    Clock::duration waited{};  // for the client, in this window
    std::size_t came = 0;      // in this window
    for (;;) {
      if (auto ec = parse_buffered(false)) {
        if (ec == bhttp::error::body_limit) co_return BodyFault::OverLimit;
        if (is_out_of_memory(ec)) co_return BodyFault::NoRoom;
        co_return BodyFault::Broken;
      }
      auto& body = parser_->get().body();
      if (body.piece_ready() || (body.spooling && parser_->is_done() && !body.bytes.empty())) {
        if (!co_await spool_piece(body)) co_return BodyFault::NoSpool;
      }
      const std::size_t read = body.size();
      const std::size_t in_memory = body.bytes.size();
      if (parser_->is_done()) {
        body_room_.shrink_to(in_memory);
        co_return BodyFault::None;
      }
      // A read takes what the buffer can, and no more than an announced body has left.
      const std::size_t held = read + buffer_.size();
      const std::size_t next =
          length ? std::clamp<std::size_t>(static_cast<std::size_t>(*length) - std::min<std::size_t>(*length, held), 1,
                                           kReadMost)
                 : kReadMost;
      if (!length && held + next > common::MemoryBudget::kUncountedBodyBytes) {
        const bool room = co_await take_body_room(chunked_room(limit), whole_deadline);
        if (!room) co_return BodyFault::NoRoom;
      }
      const auto asked = Clock::now();
      const std::size_t before = buffer_.size();
      const auto ec = co_await fill_buffer(std::min(asked + pace.read_gap, whole_deadline), next);
      // A full buffer holds a chunk line or trailer that does not end: broken framing.
      if (ec) co_return is_parse_error(ec) ? BodyFault::Broken : BodyFault::Gone;
      const auto now = Clock::now();
      const std::size_t n = buffer_.size() - before;
      waited += now - asked;
      came += n;
      standing_.moved(n, now);
      if (waited >= pace.rate_window) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        if (came * 1000 < pace.min_rate * static_cast<std::size_t>(ms)) co_return BodyFault::Gone;
        waited = {};
        came = 0;
      }
    }
  }

  // Moves a spooling body's bytes from memory to its spool file, on the blocking pool.
  // False, with the reason kept, when the spool cannot take them.
  asio::awaitable<bool> spool_piece(wire::BodyStore& body) {
    auto moved = co_await common::call_on(blocking_, [&body]() -> common::Status {
      if (!body.file.is_open()) {
        auto file = body.spool->create_file();
        if (!file) return std::unexpected(std::move(file.error()));
        body.file = std::move(*file);
      }
      if (auto appended = body.file.append(body.bytes); !appended) return appended;
      body.spooled += body.bytes.size();
      body.bytes.clear();
      return common::Status{};
    });
    if (moved) co_return true;
    spool_failure_ = moved.error().message();
    co_return false;
  }

  // The room an announced body asks for: a body that spools holds a piece and the
  // reads that complete it in memory, not its length.
  std::size_t announced_room(std::uint64_t length) const {
    const bool spools = parser_->get().body().spool && length > wire::BodyStore::kSpoolFrom;
    return spools ? wire::BodyStore::kSpoolHeld : static_cast<std::size_t>(length);
  }

  // The room a chunked body asks for once it passes what the table bounds alone: its
  // limit, or a piece when it may spool.
  std::size_t chunked_room(std::size_t limit) const {
    const bool spools = parser_->get().body().spool && limit > wire::BodyStore::kSpoolFrom;
    return spools ? wire::BodyStore::kSpoolHeld : limit;
  }

  // Room in the payload budget for the body's owner, asked once for the most the body
  // will hold in memory (announced_room(), chunked_room()). Nothing is held of the
  // budget while it waits (the connection is not read meanwhile); the wait ends when
  // the connection is closed. Held until the request is done. False when no room came.
  asio::awaitable<bool> take_body_room(std::size_t bytes, Clock::time_point whole_deadline) {
    auto* budget = router_->payload_budget();
    if (!budget || body_room_.bytes() > 0 || bytes <= common::MemoryBudget::kUncountedBodyBytes) co_return true;
    if (buffer_.size() == 0) buffer_.shrink_to_fit();  // nothing held but the body while it waits
    auto room = co_await asio::co_spawn(
        executor(),
        budget->reserve(body_owner_, bytes, until(whole_deadline)),
        asio::bind_cancellation_slot(room_wait_.slot(), asio::use_awaitable));
    if (!room) co_return false;
    body_room_ = std::move(*room);
    co_return true;
  }

  // A body nobody reads (the request was refused before its handler, or its endpoint
  // answered without it): taken from the buffer when all of it came with the head, so
  // that the connection can go on, else left unread, and the connection closes after
  // the answer. No I/O, no room.
  void decline_body() {
    if (!parser_ || body_done() || current_.body == BodyState::Unread || ending_ == Ending::Now) return;
    const auto length = parser_->content_length();
    if (!length || *length <= buffer_.size()) {
      parser_->body_limit(buffer_.size());  // a chunked body: what is buffered at most
      if (!parse_buffered(false) && parser_->is_done()) return;
    }
    current_.body = BodyState::Unread;
  }

  // --- With the handler -------------------------------------------------------------

  // A handler route: its body is read first (over its limit, the handler is told).
  asio::awaitable<void> serve_handler(const Router::Route& route) {
    if (auto body = co_await read_request_body(router_->body_limit()); body) {
      request_.body = std::move(parser_->get().body().bytes);
    } else if (current_.answer != AnswerState::None || ending_ == Ending::Now) {
      co_return;  // answered already (400, 503), or the client went away
    } else {
      request_.body_over_limit = true;
    }
    if (!standing_.enter(Phase::Handler)) {
      abandon();
      co_return;
    }
    current_.head_only = route.head;
    Response response;
    bool out_of_memory = false;
    try {
      if (route.async_handler) {
        response = co_await Router::serve_async(route, request_, blocking_);
      } else {
        const Handler* handler = route.handler;
        response = co_await common::call_on(blocking_, [&] { return (*handler)(request_); });
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::length_error&) {
      out_of_memory = true;
    } catch (const std::exception& e) {
      QN_ERROR(kTraceTarget, "handler failed", {"error", e.what()});
      response = Response::empty(500);
    }
    if (out_of_memory) {
      // What the handler held is gone; the request's own memory goes with the connection.
      QN_ERROR(kTraceTarget, "handler failed", {"error", "out of memory"});
      current_.keep_alive = false;
      response = handler_busy();
    }
    co_await respond(std::move(response));
  }

  // An allocation that fails in the guard or the endpoint is answered as one anywhere
  // else in a request (503, then the connection closes); a stream already started ends.
  asio::awaitable<void> serve_mount(const Router::Route& route) {
    if (!standing_.enter(Phase::Handler)) {
      abandon();
      co_return;
    }
    bool out_of_memory = false;
    if (route.guard) {
      std::optional<Response> refused;
      try {
        const Middleware* guard = route.guard;
        refused = co_await common::call_on(blocking_, [&] { return (*guard)(request_); });
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (const std::length_error&) {
        out_of_memory = true;
      } catch (const std::exception& e) {
        QN_ERROR(kTraceTarget, "guard failed", {"error", e.what()});
        refused = Response::empty(500);
      }
      if (out_of_memory) {
        co_await answer_out_of_memory();
        co_return;
      }
      if (refused) {
        co_await respond(std::move(*refused));
        co_return;
      }
    }
    try {
      co_await route.endpoint->serve(*this);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (const std::length_error&) {
      out_of_memory = true;
    } catch (const std::exception& e) {
      QN_ERROR(kTraceTarget, "endpoint failed", {"error", e.what()});
      if (current_.answer == AnswerState::Streaming) ending_ = Ending::Now;
    }
    if (out_of_memory) {
      if (current_.answer == AnswerState::Streaming) ending_ = Ending::Now;
      co_await answer_out_of_memory();
      co_return;
    }
    if (current_.answer == AnswerState::None)
      co_await respond(Response::empty(500));
    else if (current_.answer == AnswerState::Streaming)
      (void)co_await finish({});
  }

  // The request in progress ran out of memory: its memory goes, and it is answered
  // 503 when nothing was sent yet; the connection then closes.
  asio::awaitable<void> answer_out_of_memory() {
    QN_ERROR(kTraceTarget, "request failed", {"error", "out of memory"});
    std::string().swap(request_.body);
    request_.headers = {};
    parser_.reset();
    body_room_ = {};
    current_.body = BodyState::Unread;
    current_.keep_alive = false;
    if (current_.answer != AnswerState::None || ending_ == Ending::Now) co_return;
    try {
      co_await respond(body_busy());
    } catch (const std::bad_alloc&) {
      ending_ = Ending::Now;
    } catch (const std::length_error&) {
      ending_ = Ending::Now;
    }
  }

  // Reads without a deadline (an event stream may stay open for long) and never waits
  // in a synchronous call: readiness reported by the reactor may be stale, for example
  // when the body that raised it has already been read. Pipelined bytes are kept for
  // later, up to a head's worth.
  asio::awaitable<void> client_gone() override {
    auto& socket = stream_.socket();
    for (;;) {
      if (ending_ == Ending::Now || buffer_.size() > kHeaderLimit) co_return;
      const std::size_t room = fit_buffer(kReadChunk);
      auto [ec, n] = co_await socket.async_read_some(buffer_.prepare(room), tuple_awaitable);
      if (ec || n == 0) co_return;
      took(room, n);
    }
  }

  // --- Writing the answer -----------------------------------------------------------

  bool keep_alive() const {
    return current_.keep_alive && ending_ == Ending::No && current_.body != BodyState::Unread;
  }

  // Enters the writing phase: false when the connection is closed or claimed.
  bool start_writing() {
    if (ending_ == Ending::Now) return false;
    if (!standing_.enter(Phase::Writing)) return abandon();
    return true;
  }

  // Back with the handler once a write has gone.
  common::Status written(const beast::error_code& ec) {
    if (ec) {
      ending_ = Ending::Now;
      return common::fail(ec.message());
    }
    if (!standing_.enter(Phase::Handler)) {
      abandon();
      return common::fail("the connection is closed");
    }
    return {};
  }

  asio::awaitable<common::Status> respond(Response response) override {
    if (current_.answer != AnswerState::None) co_return common::fail("the answer was already sent");
    decline_body();
    current_.answer = AnswerState::Whole;
    standing_.start_transfer(Clock::now());
    if (!start_writing()) co_return common::fail("the connection is closed");
    current_.status = response.status;
    router_->finish(response);
    auto message = wire::to_message(std::move(response), current_.version, keep_alive(), current_.head_only);
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await bhttp::async_write(stream_, message, tuple_awaitable);
    co_return written(ec);
  }

  asio::awaitable<common::Status> start_stream(int status, Headers headers) override {
    if (current_.answer != AnswerState::None) co_return common::fail("the answer was already sent");
    decline_body();
    current_.answer = AnswerState::Streaming;
    standing_.start_transfer(Clock::now());
    current_.status = status;
    Response head{status, std::move(headers), {}};
    router_->finish(head);
    unsent_ = wire::stream_head(status, head.headers, current_.version, keep_alive());
    co_return common::Status{};
  }

  asio::awaitable<common::Status> write(std::string_view data) override {
    if (current_.answer != AnswerState::Streaming) co_return common::fail("no stream is open");
    if (ending_ == Ending::Now) co_return common::fail("the connection is closed");
    if (data.empty()) co_return common::Status{};  // an empty chunk would end the body
    co_return co_await send_chunk(data, false);
  }

  asio::awaitable<common::Status> finish(std::string_view last_data) override {
    if (current_.answer != AnswerState::Streaming) co_return common::fail("no stream is open");
    current_.answer = AnswerState::Finished;
    if (ending_ == Ending::Now) co_return common::fail("the connection is closed");
    co_return co_await send_chunk(last_data, true);
  }

  // The room of the bytes the next piece sends, held whole until they are written (the
  // text is the caller's until then).
  void hold_answer(common::MemoryBudget::Reservation room) override { answer_room_ = std::move(room); }

  // Bytes that a write handed the socket: the table sees them move.
  void wrote(std::size_t bytes) {
    standing_.moved(bytes, Clock::now());
  }

  // One write of `buffers`, reporting its progress as it goes.
  template <class Buffers>
  asio::awaitable<beast::error_code> write_tracked(const Buffers& buffers) {
    std::size_t reported = 0;
    auto progress = [this, &reported](const boost::system::error_code& ec, std::size_t total) -> std::size_t {
      if (total > reported) {
        wrote(total - reported);
        reported = total;
      }
      return ec ? 0 : kWriteMost;
    };
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, buffers, progress, tuple_awaitable);
    co_return ec;
  }

  // The head of a stream not sent yet, a chunk of `data` (none when empty) and, when
  // `last`, the end of the body, in one write; the chunk's bytes are sent from where
  // they are, not copied. An answer that holds room in the budget goes in pieces, and
  // its room goes once it is written.
  asio::awaitable<common::Status> send_chunk(std::string_view data, bool last) {
    if (!start_writing()) co_return common::fail("the connection is closed");
    std::string tail;
    if (!data.empty()) {
      char size[20];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      unsent_.append(size, static_cast<std::size_t>(n));
      tail = "\r\n";
    }
    if (last) tail += wire::kLastChunk;
    beast::error_code ec;
    // Written whole with the rest unless it holds room: then all but the last piece first.
    std::string_view rest = data;
    while (answer_room_.bytes() > 0 && rest.size() > kAnswerPiece) {
      const std::array<asio::const_buffer, 2> head{asio::buffer(unsent_), asio::buffer(rest.data(), kAnswerPiece)};
      ec = co_await write_tracked(head);
      unsent_.clear();
      if (ec) break;
      rest.remove_prefix(kAnswerPiece);
    }
    if (!ec) {
      const std::array<asio::const_buffer, 3> pieces{asio::buffer(unsent_), asio::buffer(rest), asio::buffer(tail)};
      ec = co_await write_tracked(pieces);
    }
    unsent_.clear();
    answer_room_ = {};
    co_return written(ec);
  }

  // --- Closing ----------------------------------------------------------------------

  asio::awaitable<void> close() {
    beast::error_code ec;
    auto& socket = stream_.socket();
    if (current_.body == BodyState::Unread && ending_ != Ending::Now && socket.is_open()) {
      // Drain what the client is still sending before closing.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      std::size_t drained = 0;
      stream_.expires_after(kLingerTime);
      beast::flat_buffer sink{kReadChunk};  // nothing is ever committed: one read's room at most
      while (drained < kLingerBytes) {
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
  Standing& standing_;  // the Connection's
  std::string remote_;
  beast::flat_buffer buffer_{kBufferLimit};
  std::size_t read_room_ = kIdleRead;  // of the next read, before `most`
  std::optional<bhttp::request_parser<wire::ReadBody>> parser_;
  // Of a chunked body: the data left of the chunk being read, and whether a chunk's
  // data came (its CRLF then starts the next line).
  std::uint64_t chunk_left_ = 0;
  bool after_chunk_ = false;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> on_chunk_header_ =
      [this](std::uint64_t size, beast::string_view, beast::error_code&) {
        chunk_left_ = size;
        if (size > 0) after_chunk_ = true;
      };
  std::string unsent_;                             // of a stream: bytes waiting for the next write
  common::MemoryBudget::Reservation body_room_;    // of the request's body
  asio::cancellation_signal room_wait_;            // ends the body's wait for room
  common::MemoryBudget::Reservation answer_room_;  // of the answer's bytes being written
  std::string body_owner_;                         // of the request's body room
  std::string spool_failure_;                      // why the spool did not take the body
  Request request_;
  Current current_;
  std::size_t exchanges_ = 0;  // request heads read
  Ending ending_ = Ending::No;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<const Router> router, asio::any_io_executor blocking)
    : standing_(Clock::now()),
      impl_(std::make_unique<Impl>(std::move(socket), std::move(router), std::move(blocking), standing_)) {}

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
