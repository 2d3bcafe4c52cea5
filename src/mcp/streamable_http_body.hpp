#pragma once
// The body of a streaming HTTP answer of the streamable-HTTP transport.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorlan_mcp::mcp {

namespace asio = boost::asio;

// Pulled piece by piece by the HTTP server, which drops it when the answer is
// complete or the client has gone.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // The next piece of the body; nullopt at its end.
  virtual asio::awaitable<std::optional<std::string>> next() = 0;
};

}  // namespace quorlan_mcp::mcp
