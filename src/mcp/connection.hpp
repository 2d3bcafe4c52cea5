#pragma once
// A logical MCP connection: reads and writes whole JSON-RPC messages. Stdio, the
// in-memory pair of the tests and streamable HTTP are each one of these; the
// session engine runs over any of them.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/memory_budget.hpp"
#include "common/json/value.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/call_context.hpp"
#include "mcp/spooled_answer.hpp"

namespace quorlan_mcp::mcp {

namespace asio = boost::asio;

// What a transport writes around one message's compact text. A sender that writes a
// large answer itself (off the event loop, in one pass) writes it between these.
struct Framing {
  std::string before;
  std::string after;
};

// The way back of one request, on a transport that gives each request its own (its
// event stream over streamable HTTP). Whoever serves the request holds it until the
// request ends; dropped without an answer, it closes empty, so nothing is left
// waiting for an answer that will never come. Safe to use from any thread.
class Reply {
 public:
  virtual ~Reply() = default;
  // Sends the request's answer and closes; does nothing once closed.
  virtual void send(const json::Value& answer) = 0;
  // The framing of an answer written by the sender; nullopt: send() is the only way.
  // Asked once, right before send_framed().
  virtual std::optional<Framing> framing() { return std::nullopt; }
  // As send(), with the answer already written: framing().before, its compact text,
  // framing().after; `room` is its room in the payload budget, held until it is written.
  virtual void send_framed(std::string framed, common::MemoryBudget::Reservation room) {
    (void)framed;
    (void)room;
  }
  // As send_framed(), with the answer written from a spool file piece by piece (its
  // framing() asked first, and in `answer`); `room` is held until it is written.
  virtual void send_spooled(std::shared_ptr<SpooledAnswer> answer, common::MemoryBudget::Reservation room) {
    (void)answer;
    (void)room;
  }
  // Closes without an answer (as the destructor does).
  virtual void drop() = 0;
  // False once nobody can receive the answer: it was closed, its client left, or
  // the connection closed.
  virtual bool wanted() const = 0;
};

struct Incoming {
  std::string text;  // one whole message as received (not parsed yet)
  std::shared_ptr<const AuthInfo> auth;  // the caller the HTTP request named; null on stdio
  // Set when the transport has already decoded the message; `text` is then unused.
  std::unique_ptr<Message> decoded = nullptr;
  // A request's own way back; null: its answer goes out through write().
  std::unique_ptr<Reply> reply = nullptr;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The next message; nullopt once the peer has closed its side. A cancelled read
  // throws the cancellation error.
  virtual asio::awaitable<std::optional<Incoming>> read() = 0;

  // Sends one whole message, never interleaved (safe from several tasks at once); the
  // caller's cancel stops it only before its first byte goes out, close() at any time.
  virtual asio::awaitable<common::Status> write(const json::Value& message) = 0;

  // Sends one whole message at once when that needs no waiting, from any thread;
  // nullopt when it would wait, and write() is then the way.
  virtual std::optional<common::Status> write_now(const json::Value& message) {
    (void)message;
    return std::nullopt;
  }

  // The framing of a message written by the sender; nullopt: write() is the only way.
  virtual std::optional<Framing> framing() const { return std::nullopt; }
  // As write(), with the message already written: framing().before, its compact
  // text, framing().after; `room` is its room in the payload budget, held until it is
  // written.
  virtual asio::awaitable<common::Status> write_framed(std::string framed, common::MemoryBudget::Reservation room) {
    (void)framed;
    (void)room;
    co_return common::fail("this connection takes messages only as values");
  }

  // As write_framed(), with the message written from a spool file piece by piece, its
  // pieces made on `work` (the blocking pool; empty: in place). A piece that cannot be
  // read before the first byte goes out fails the write with nothing sent; after it,
  // the connection closes (a message is never cut and followed by another). By
  // default the pieces are joined and handed to write_framed().
  virtual asio::awaitable<common::Status> write_spooled(std::shared_ptr<SpooledAnswer> answer,
                                                        asio::any_io_executor work,
                                                        common::MemoryBudget::Reservation room);

  // Calls `listener` with the id of a request whose client left while it waited for
  // the answer (from any thread, holding no lock of the connection); that request's
  // Reply is no longer wanted. Replaces an earlier listener.
  virtual void on_abandoned(std::function<void(const json::Value& id)> listener) { (void)listener; }

  // Releases the transport; later reads see the end and later writes fail.
  virtual void close() = 0;
};

}  // namespace quorlan_mcp::mcp
