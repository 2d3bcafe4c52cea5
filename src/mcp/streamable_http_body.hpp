#pragma once
// The body of a streaming HTTP answer of the streamable-HTTP transport.
#include <cstddef>
#include <optional>

#include <memory>
#include <string>
#include <string_view>

#include "common/memory_budget.hpp"
#include "mcp/spooled_answer.hpp"

#include <boost/asio/awaitable.hpp>

namespace quorlan_mcp::mcp {

namespace asio = boost::asio;

// One piece of the body: everything that was ready when it was taken, and whether
// the body ends with it. The first `skip` bytes of `data` went out already (the
// stream's opening, in front of an answer framed while the opening was being sent):
// the rest is sent from where it is, never moved to the front.
struct EventPiece {
  std::string data;
  bool last = false;
  std::size_t skip = 0;
  common::MemoryBudget::Reservation room{};  // of `data` in the payload budget, if any
  // Set on the last piece when the answer is written from a spool file: it follows
  // `data`, pulled piece by piece (SpooledAnswer::next, on the blocking pool).
  std::shared_ptr<SpooledAnswer> spooled{};

  std::string_view unsent() const { return std::string_view(data).substr(skip); }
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
