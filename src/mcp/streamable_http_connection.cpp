#include "mcp/streamable_http_connection.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/streamable_http_sse.hpp"

namespace quorlan_mcp::mcp {
namespace {

constexpr std::size_t kInboxCapacity = 1024;

std::string id_key(const json::Value& id) { return json::to_compact(id); }

bool is_response(const json::Value& message) {
  return message.is_object() && message.contains("id") && !message.contains("method") &&
         (message.contains("result") || message.contains("error"));
}

}  // namespace

// Shared with the request streams, which may outlive the connection.
struct StreamableHttpConnection::Listener {
  std::mutex mutex;
  std::function<void(const json::Value& id)> abandoned;

  void left(const json::Value& id) {
    std::function<void(const json::Value&)> call;
    {
      std::lock_guard lock(mutex);
      call = abandoned;
    }
    if (call) call(id);
  }
};

struct StreamableHttpConnection::Impl {
  asio::any_io_executor executor;
  StreamTiming timing;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)> inbox;

  mutable std::mutex mutex;
  bool input_closed = false;
  bool closed = false;
  // Streams waiting for an answer, by compact request id; equal ids in arrival order.
  std::multimap<std::string, std::shared_ptr<EventStream>> waiting;
  std::shared_ptr<EventStream> standalone;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();

  Impl(const asio::any_io_executor& ex, StreamTiming t) : executor(ex), timing(t), inbox(ex, kInboxCapacity) {}

  bool send(Incoming incoming) { return inbox.try_send(boost::system::error_code{}, std::move(incoming)); }

  void end_input() {
    if (!inbox.try_send(asio::error::eof, Incoming{})) inbox.close();
  }
};

StreamableHttpConnection::StreamableHttpConnection(const asio::any_io_executor& executor, StreamTiming timing)
    : impl_(std::make_unique<Impl>(executor, timing)) {}

// Signals nothing: the session closes its connection when it ends, so the last owner
// lets go of a closed one, unless the I/O context is being torn down with the session
// abandoned, when the channels' waiters are gone and must not be woken.
StreamableHttpConnection::~StreamableHttpConnection() = default;

std::expected<std::shared_ptr<EventStream>, StreamableHttpConnection::Refusal>
StreamableHttpConnection::submit_request(const json::Value& id, Incoming incoming) {
  auto stream = std::make_shared<EventStream>(
      impl_->executor, impl_->timing, [weak = std::weak_ptr<Listener>(impl_->listener), id] {
        if (auto listener = weak.lock()) listener->left(id);
      });
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->input_closed) return std::unexpected(Refusal::closed);
    // Registered before the session can see the request, so the answer finds it.
    impl_->waiting.emplace(id_key(id), stream);
  }
  if (impl_->send(std::move(incoming))) return stream;
  std::lock_guard lock(impl_->mutex);
  for (auto [it, end] = impl_->waiting.equal_range(id_key(id)); it != end; ++it) {
    if (it->second == stream) {
      impl_->waiting.erase(it);
      break;
    }
  }
  return std::unexpected(impl_->input_closed ? Refusal::closed : Refusal::full);
}

std::expected<void, StreamableHttpConnection::Refusal> StreamableHttpConnection::submit(Incoming incoming) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->input_closed) return std::unexpected(Refusal::closed);
  }
  if (impl_->send(std::move(incoming))) return {};
  std::lock_guard lock(impl_->mutex);
  return std::unexpected(impl_->input_closed ? Refusal::closed : Refusal::full);
}

void StreamableHttpConnection::end_request_stream(const json::Value& id) {
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard lock(impl_->mutex);
    auto [first, last] = impl_->waiting.equal_range(id_key(id));
    for (auto it = first; it != last; ++it) ended.push_back(it->second);
    impl_->waiting.erase(first, last);
  }
  for (auto& stream : ended) stream->finish();
}

std::shared_ptr<EventStream> StreamableHttpConnection::open_standalone_stream() {
  StreamTiming timing = impl_->timing;
  timing.opening = {};  // a stream with no answer to wait for opens at once
  auto stream = std::make_shared<EventStream>(impl_->executor, timing);
  std::shared_ptr<EventStream> earlier;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->input_closed) return nullptr;
    earlier = std::exchange(impl_->standalone, stream);
  }
  if (earlier) earlier->finish();
  return stream;
}

void StreamableHttpConnection::close_input() {
  std::shared_ptr<EventStream> standalone;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->input_closed) return;
    impl_->input_closed = true;
    standalone = std::move(impl_->standalone);
  }
  if (standalone) standalone->finish();
  impl_->end_input();
}

bool StreamableHttpConnection::answering() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->waiting.empty();
}

asio::awaitable<std::optional<Incoming>> StreamableHttpConnection::read() {
  auto [ec, incoming] = co_await impl_->inbox.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::nullopt;
  co_return std::move(incoming);
}

asio::awaitable<common::Status> StreamableHttpConnection::write(const json::Value& message) {
  co_return *write_now(message);
}

std::optional<common::Status> StreamableHttpConnection::write_now(const json::Value& message) {
  std::shared_ptr<EventStream> target;
  bool answer = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return common::fail("connection closed");
    if (is_response(message)) {
      answer = true;
      const std::string key = id_key(message["id"]);
      if (auto it = impl_->waiting.lower_bound(key); it != impl_->waiting.end() && it->first == key) {
        target = std::move(it->second);
        impl_->waiting.erase(it);
      }
    } else {
      target = impl_->standalone;
    }
  }
  // Nobody waits for it: a cancelled request, or no standalone stream open.
  if (!target) return common::Status{};
  // An answer ends its stream: the event and the end are handed over together.
  if (answer)
    target->finish(sse_message(json::to_compact(message)));
  else
    target->push(sse_message(json::to_compact(message)));
  return common::Status{};
}

bool StreamableHttpConnection::wants_answer(const json::Value& id) const {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) return false;
  auto [first, last] = impl_->waiting.equal_range(id_key(id));
  for (auto it = first; it != last; ++it)
    if (it->second->attached()) return true;
  return false;
}

void StreamableHttpConnection::on_abandoned(std::function<void(const json::Value& id)> listener) {
  std::lock_guard lock(impl_->listener->mutex);
  impl_->listener->abandoned = std::move(listener);
}

void StreamableHttpConnection::close() {
  std::multimap<std::string, std::shared_ptr<EventStream>> waiting;
  std::shared_ptr<EventStream> standalone;
  bool end_input = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
    impl_->closed = true;
    end_input = !std::exchange(impl_->input_closed, true);
    waiting = std::move(impl_->waiting);
    standalone = std::move(impl_->standalone);
  }
  for (auto& [key, stream] : waiting) stream->finish();
  if (standalone) standalone->finish();
  if (end_input) impl_->end_input();
}

}  // namespace quorlan_mcp::mcp
