#pragma once
// The body of a streaming HTTP answer of the streamable-HTTP transport.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorlan_mcp::mcp {

namespace asio = boost::asio;

// One piece of the body: everything that was ready when it was taken, and whether
// the body ends with it.
struct EventPiece {
  std::string data;
  bool last = false;
};

// Pulled piece by piece by the HTTP server, which drops it when the answer is
// complete or the client has gone.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next piece of the body; nullopt once it has ended.
  virtual asio::awaitable<std::optional<EventPiece>> next() = 0;
};

}  // namespace quorlan_mcp::mcp
