/*
 * Connects a session to a test within one process. push() and close_input() send into a concurrent
 * channel that buffers up to 4096 entries, and read() receives from it, turning the eof entry into
 * an empty result. Writes append parsed values to written_ under mutex_ and wake written_cv_,
 * which wait_written() blocks on. close() makes later writes fail.
 */
#include "mcp/memory_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::mcp {

// Messages travel through a channel; the end of input is a message with an error.
struct InMemoryConnection::Queue {
  asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)> channel;
  explicit Queue(const asio::any_io_executor& executor) : channel(executor, 4096) {}
};

InMemoryConnection::InMemoryConnection(const asio::any_io_executor& executor)
    : queue_(std::make_unique<Queue>(executor)) {}

InMemoryConnection::~InMemoryConnection() = default;

void InMemoryConnection::push(std::string text, std::shared_ptr<const AuthInfo> auth) {
  push(Incoming{std::move(text), std::move(auth)});
}

void InMemoryConnection::push(Incoming incoming) {
  // try_send does not wait, so the peer side can push without a coroutine.
  queue_->channel.try_send(boost::system::error_code{}, std::move(incoming));
}

void InMemoryConnection::close_input() { queue_->channel.try_send(asio::error::eof, Incoming{}); }

std::vector<json::Value> InMemoryConnection::wait_written(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // On timeout the call returns what is there, which may be fewer than count.
  written_cv_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
  return written_;
}

std::vector<json::Value> InMemoryConnection::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

asio::awaitable<std::optional<Incoming>> InMemoryConnection::read() {
  auto [ec, incoming] = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // Cancellation is rethrown so a cancelled reader stops instead of seeing end of input. Any other
  // error, such as close_input()'s eof, ends the input.
  if (ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled) throw boost::system::system_error(ec);
  if (ec) co_return std::nullopt;
  co_return std::move(incoming);
}

asio::awaitable<common::Status> InMemoryConnection::write(const json::Value& message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return common::fail("connection closed");
    written_.push_back(message);
  }
  written_cv_.notify_all();
  co_return common::Status{};
}

asio::awaitable<common::Status> InMemoryConnection::write_framed(std::string framed,
                                                                 common::MemoryBudget::Reservation room) {
  // The reservation is released at once. The text is parsed back so that written() holds values,
  // as after write().
  room = {};
  auto message = json::parse(framed);
  if (!message) co_return common::fail("not one message: " + message.error().to_string());
  co_return co_await write(*message);
}

void InMemoryConnection::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace quorlan_mcp::mcp
