#include "mcp/streamable_http_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/streamable_http_sse.hpp"

namespace quorlan_mcp::mcp {

class EventStream::Reader final : public EventSource {
 public:
  explicit Reader(std::shared_ptr<EventStream> stream) : stream_(std::move(stream)) {}
  ~Reader() override { stream_->detach(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  asio::awaitable<std::optional<std::string>> next() override { return stream_->next(); }

 private:
  std::shared_ptr<EventStream> stream_;
};

EventStream::EventStream(const asio::any_io_executor& executor, StreamTiming timing)
    : timing_(timing), wake_(executor, 1) {}

std::unique_ptr<EventSource> EventStream::reader() { return std::make_unique<Reader>(shared_from_this()); }

void EventStream::wake() { wake_.try_send(boost::system::error_code{}); }

void EventStream::push(std::string framed) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || detached_) return;
    queue_.push_back(std::move(framed));
  }
  wake();
}

void EventStream::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  wake();
}

bool EventStream::attached() const {
  std::lock_guard lock(mutex_);
  return !finished_ && !detached_;
}

void EventStream::detach() {
  std::lock_guard lock(mutex_);
  detached_ = true;
  queue_.clear();
}

asio::awaitable<std::optional<std::string>> EventStream::next() {
  using namespace asio::experimental::awaitable_operators;
  if (!retry_sent_) {
    retry_sent_ = true;
    co_return sse_retry(timing_.retry);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        std::string event = std::move(queue_.front());
        queue_.pop_front();
        co_return event;
      }
      if (finished_) co_return std::nullopt;
    }
    timer.expires_after(timing_.keep_alive);
    auto woken = co_await (wake_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woken.index() == 1) co_return sse_keep_alive();
  }
}

}  // namespace quorlan_mcp::mcp
