#include "mcp/streamable_http_stream.hpp"

#include <utility>

#include "mcp/streamable_http_sse.hpp"

namespace quorlan_mcp::mcp {

class EventStream::Reader final : public EventSource {
 public:
  explicit Reader(std::shared_ptr<EventStream> stream) : stream_(std::move(stream)) {}
  ~Reader() override { stream_->detach(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  asio::awaitable<std::optional<EventPiece>> next() override { return stream_->next(); }

 private:
  std::shared_ptr<EventStream> stream_;
};

EventStream::EventStream(const asio::any_io_executor& reader_loop, StreamTiming timing,
                         std::function<void(const EventStream&)> on_left)
    : timing_(timing),
      on_left_(std::move(on_left)),
      wake_(reader_loop),
      queued_(sse_retry(timing.retry)),
      opening_bytes_(queued_.size()) {}

std::unique_ptr<EventSource> EventStream::reader() { return std::make_unique<Reader>(shared_from_this()); }

void EventStream::wake() { wake_.notify(); }

void EventStream::push(std::string_view framed) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || detached_) return;
    queued_ += framed;
  }
  wake();
}

void EventStream::finish(std::string last_event) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_ && !detached_) queue_last(std::move(last_event));
    finished_ = true;
  }
  wake();
}

void EventStream::queue_last(std::string event) {
  if (queued_.empty())
    queued_ = std::move(event);
  else
    queued_ += event;
}

std::string EventStream::opening_for_last_event() const {
  std::lock_guard lock(mutex_);
  if (opening_bytes_ == 0 || queued_.size() != opening_bytes_ || finished_ || detached_) return {};
  return queued_;
}

void EventStream::finish_with_opening(std::string last_event, std::size_t opening_bytes,
                                      common::MemoryBudget::Reservation room) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_ && !detached_) {
      queued_room_.absorb(std::move(room));
      if (opening_bytes > 0 && opening_bytes_ == opening_bytes && queued_.size() == opening_bytes) {
        queued_ = std::move(last_event);
      } else {
        // The reader took the opening meanwhile (the event was being written): the
        // event goes from where it is, past the opening's bytes.
        if (queued_.empty()) {
          queued_ = std::move(last_event);
          queued_skip_ = opening_bytes;
        } else {
          queued_.append(last_event, opening_bytes);
        }
      }
    }
    finished_ = true;
  }
  wake();
}

void EventStream::finish_with_spooled(std::shared_ptr<SpooledAnswer> answer, std::size_t opening_bytes,
                                      common::MemoryBudget::Reservation room) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_ && !detached_) {
      queued_room_.absorb(std::move(room));
      if (opening_bytes > 0 && opening_bytes_ == opening_bytes && queued_.size() == opening_bytes)
        queued_.clear();  // the answer's framing carries the opening
      else
        answer->skip_front(opening_bytes);  // the reader took it meanwhile
      spooled_ = std::move(answer);
    }
    finished_ = true;
  }
  wake();
}

bool EventStream::attached() const {
  std::lock_guard lock(mutex_);
  return !finished_ && !detached_;
}

void EventStream::detach() {
  bool left = false;
  {
    std::lock_guard lock(mutex_);
    left = !finished_ && !detached_;
    detached_ = true;
    queued_.clear();
    queued_room_ = {};
    queued_skip_ = 0;
    opening_bytes_ = 0;
    spooled_.reset();
  }
  if (left && on_left_) on_left_(*this);
}

asio::awaitable<std::optional<EventPiece>> EventStream::next() {
  // The stream opens with the reconnection hint, queued first and held up to
  // `opening` for the first events: a quick answer then leaves with it (and the head)
  // in one write.
  const bool opening = !opened_;
  opened_ = true;
  bool opening_held = opening && timing_.opening.count() > 0;
  const auto opening_ends = std::chrono::steady_clock::now() + timing_.opening;
  while (true) {
    EventPiece piece;
    bool took = false;
    {
      std::lock_guard lock(mutex_);
      took = queued_.size() > opening_bytes_;  // events beyond a hint not taken yet
      piece.last = finished_;
      if (piece.last || took || (opening && !opening_held)) {
        piece.data.swap(queued_);
        piece.skip = std::exchange(queued_skip_, 0);
        piece.room = std::move(queued_room_);
        if (piece.last) piece.spooled = std::move(spooled_);
        opening_bytes_ = 0;
      }
    }
    if (piece.last && piece.data.empty() && !piece.spooled) co_return std::nullopt;
    if (piece.last || took || (opening && !opening_held)) co_return piece;
    // Whichever comes first, an event or the time (the opening's or the keep-alive's).
    std::chrono::steady_clock::time_point until = opening_ends;
    if (!opening_held) until = std::chrono::steady_clock::now() + timing_.keep_alive;
    if (co_await wake_.wait_until(until)) continue;
    if (!opening_held) co_return EventPiece{sse_keep_alive(), false};
    opening_held = false;  // the opening goes now, with whatever came meanwhile
  }
}

}  // namespace quorlan_mcp::mcp
