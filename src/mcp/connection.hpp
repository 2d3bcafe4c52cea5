#pragma once
// A logical MCP connection: reads and writes whole JSON-RPC messages. Stdio, the
// in-memory pair of the tests and streamable HTTP are each one of these; the
// session engine runs over any of them.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/json/value.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/call_context.hpp"

namespace quorlan_mcp::mcp {

namespace asio = boost::asio;

struct Incoming {
  std::string text;  // one whole message as received (not parsed yet)
  std::shared_ptr<const AuthInfo> auth;  // the caller the HTTP request named; null on stdio
  // Set when the transport has already decoded the message; `text` is then unused.
  std::unique_ptr<Message> decoded = nullptr;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // The next message; nullopt once the peer has closed its side. A cancelled read
  // throws the cancellation error.
  virtual asio::awaitable<std::optional<Incoming>> read() = 0;

  // Sends one whole message. Safe to call from several tasks at once: messages
  // never interleave.
  virtual asio::awaitable<common::Status> write(const json::Value& message) = 0;

  // Sends one whole message at once when that needs no waiting, from any thread;
  // nullopt when it would wait, and write() is then the way.
  virtual std::optional<common::Status> write_now(const json::Value& message) {
    (void)message;
    return std::nullopt;
  }

  // False once nobody can receive the answer to request `id` (the client left it, or
  // the connection closed): work for it may be dropped.
  virtual bool wants_answer(const json::Value& id) const {
    (void)id;
    return true;
  }

  // Calls `listener` with the id of a request whose client left while it waited for
  // the answer (from any thread, holding no lock of the connection). Replaces an
  // earlier listener.
  virtual void on_abandoned(std::function<void(const json::Value& id)> listener) { (void)listener; }

  // Releases the transport; later reads see the end and later writes fail.
  virtual void close() = 0;
};

}  // namespace quorlan_mcp::mcp
