#pragma once
// One server-sent event stream of the streamable-HTTP transport: the transport
// pushes framed events into it from any thread; the HTTP answer pulls them out.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/memory_budget.hpp"
#include "common/wake_signal.hpp"
#include "mcp/streamable_http_body.hpp"

namespace quorlan_mcp::mcp {

namespace asio = boost::asio;

struct StreamTiming {
  std::chrono::milliseconds keep_alive{15000};  // a comment line after this long without events
  std::chrono::milliseconds retry{3000};        // the reconnection hint that opens the stream
  std::chrono::milliseconds opening{0};         // how long that hint waits for the first events
};

// Its wake-up channel belongs to the loop of its reader (the HTTP connection that
// carries it); writers on other threads only signal it.
class EventStream : public std::enable_shared_from_this<EventStream> {
 public:
  // `reader_loop` is the executor its reader runs on; `on_left` is called once, with
  // the stream, when the reader goes before the stream has ended (its client left),
  // outside the stream's lock.
  EventStream(const asio::any_io_executor& reader_loop, StreamTiming timing,
              std::function<void(const EventStream&)> on_left = {});

  // Queues one framed event; dropped once the stream has ended or lost its reader.
  void push(std::string_view framed);
  // Ends the stream after the events queued so far and `last_event` (none when empty);
  // the event is moved in, not copied, when nothing else waits.
  void finish(std::string last_event = {});
  // What an event written next should start with, so that it can be moved in whole:
  // the stream's opening hint while that is all it holds (not taken by the reader
  // yet), else nothing.
  std::string opening_for_last_event() const;
  // As finish(), with `last_event` starting with the `opening_bytes` that
  // opening_for_last_event() gave: it takes the place of the queued opening; when the
  // reader took that meanwhile, those bytes are skipped when it is sent (not erased:
  // the event is never moved).
  // `room` is the event's room in the payload budget, handed to the reader with it.
  void finish_with_opening(std::string last_event, std::size_t opening_bytes,
                           common::MemoryBudget::Reservation room = {});
  // As finish_with_opening(), with the last event written from a spool file; its
  // framing began with the `opening_bytes` of the opening.
  void finish_with_spooled(std::shared_ptr<SpooledAnswer> answer, std::size_t opening_bytes,
                           common::MemoryBudget::Reservation room = {});
  // True while the stream has not ended and its reader is still there.
  bool attached() const;

  // The stream's one reader, handed to the HTTP answer as its body. Dropping it
  // detaches the stream.
  std::unique_ptr<EventSource> reader();

 private:
  // Queues the stream's last event after what is queued, moved whole when nothing is
  // (under the lock).
  void queue_last(std::string event);
  class Reader;
  asio::awaitable<std::optional<EventPiece>> next();
  void detach();
  void wake();

  StreamTiming timing_;
  std::function<void(const EventStream&)> on_left_;
  common::WakeSignal wake_;
  mutable std::mutex mutex_;
  std::string queued_;  // framed events not taken yet, after the opening hint until it goes
  std::size_t opening_bytes_ = 0;
  common::MemoryBudget::Reservation queued_room_;  // of the events in queued_  // the opening hint at the front of queued_, until taken
  std::size_t queued_skip_ = 0;    // bytes at the front of queued_ sent already (see EventPiece)
  std::shared_ptr<SpooledAnswer> spooled_;  // the last event, after queued_, from a spool file
  bool finished_ = false;
  bool detached_ = false;
  bool opened_ = false;  // reader side only
};

}  // namespace quorlan_mcp::mcp
