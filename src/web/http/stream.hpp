#pragma once
// Endpoints that take over the exchange themselves: they see the request head before
// its body is read and may answer with a body written over time (server-sent
// events). The MCP endpoint is one. Everything runs on the connection's strand.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/memory_budget.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web::http {

namespace asio = boost::asio;

// A body read whole: in memory, or (a large one, when the router has a spool) in a
// spool file mapped read-only, which `owner` keeps.
struct ReceivedBody {
  std::string text;
  std::shared_ptr<const void> owner;
  std::string_view mapped;

  std::string_view view() const { return owner ? mapped : std::string_view(text); }
};

// One request handed to a StreamEndpoint. The layers' headers (CORS) are added to
// whatever it answers. At most one write may be in progress at a time.
class Exchange {
 public:
  virtual ~Exchange() = default;

  // The head; the body is empty until read_body.
  virtual Request& request() = 0;
  // The request is signed in to `account` (not 0): the table counts the connection as
  // the account's.
  virtual void signed_in(std::uint64_t account) { (void)account; }
  // The answer is an event stream that stays open while its client reads: the table
  // closes one only when no other connection may close, the oldest of the account
  // holding the most connections first.
  virtual void event_stream() {}
  // Reads the whole body, at most `limit` bytes; more fails with "length limit
  // exceeded" and the connection is closed after the answer. A large body takes room
  // in the payload budget for `owner` (the caller, once known) as its bytes come; none
  // in time fails, after the answer 503 with Retry-After. A body the endpoint does
  // not read before it answers is not read at all (the connection then closes).
  virtual asio::awaitable<common::Result<std::string>> read_body(std::size_t limit, std::string owner) = 0;
  asio::awaitable<common::Result<std::string>> read_body(std::size_t limit) { return read_body(limit, {}); }
  // As read_body; a body of more than 1 MiB goes to a spool file as it comes (when the
  // router has a spool) and is given mapped. A spool that cannot take it is answered
  // 503 with Retry-After.
  virtual asio::awaitable<common::Result<ReceivedBody>> read_whole_body(std::size_t limit, std::string owner) {
    auto body = co_await read_body(limit, std::move(owner));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return ReceivedBody{std::move(*body), nullptr, {}};
  }

  // A whole response.
  virtual asio::awaitable<common::Status> respond(Response response) = 0;
  // A response whose body follows in pieces (chunked transfer coding): start_stream()
  // with status and headers, then write() any number of times, then finish(). The head
  // goes out with the first write() or finish(), and finish() sends its last piece and
  // the end of the body together, so a short answer takes one or two writes.
  virtual asio::awaitable<common::Status> start_stream(int status, Headers headers) = 0;
  virtual asio::awaitable<common::Status> write(std::string_view data) = 0;
  virtual asio::awaitable<common::Status> finish(std::string_view last_data) = 0;
  asio::awaitable<common::Status> finish() { return finish(std::string_view()); }
  // The room in the payload budget of the bytes the next write() or finish() sends: it
  // is held whole until they are written (the caller frees them then). While a client reads them too
  // slowly and others wait for room, the budget may take it back: the connection ends.
  virtual void hold_answer(common::MemoryBudget::Reservation room) { (void)room; }

  // Completes when the client closes the connection or the connection fails. Only
  // after the body has been read. A write failing means the same.
  virtual asio::awaitable<void> client_gone() = 0;

  // The connection's strand.
  virtual asio::any_io_executor executor() = 0;
  // The blocking pool, for synchronous work.
  virtual asio::any_io_executor blocking() = 0;
};

class StreamEndpoint {
 public:
  virtual ~StreamEndpoint() = default;
  // Serves one request. Returning without an answer answers 500 with an empty body;
  // a started stream is finished.
  virtual asio::awaitable<void> serve(Exchange& exchange) = 0;
  // The server is stopping: end the answers that would otherwise never end (event
  // streams) so that draining can finish. Called once, from any thread.
  virtual void stop() {}
};

}  // namespace quorlan_mcp::web::http
