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

// The connection's streams, shared with the requests' replies and the streams'
// callbacks, which may outlive it.
struct StreamableHttpConnection::Streams {
  std::mutex mutex;
  bool input_closed = false;
  bool closed = false;
  // Streams waiting for an answer, by compact request id; equal ids in arrival order.
  std::multimap<std::string, std::shared_ptr<EventStream>> waiting;
  std::shared_ptr<EventStream> standalone;
  std::function<void(const json::Value& id)> abandoned;

  // Under the lock; false when `stream` no longer waits.
  bool erase_locked(const std::string& key, const EventStream& stream) {
    for (auto [it, end] = waiting.equal_range(key); it != end; ++it) {
      if (it->second.get() == &stream) {
        waiting.erase(it);
        return true;
      }
    }
    return false;
  }

  bool take(const std::string& key, const EventStream& stream) {
    std::lock_guard lock(mutex);
    return erase_locked(key, stream);
  }

  // The client of `stream` left before its answer: the stream waits no more, and
  // the session hears of it.
  void left(const std::string& key, const EventStream& stream, const json::Value& id) {
    std::function<void(const json::Value&)> call;
    {
      std::lock_guard lock(mutex);
      if (!erase_locked(key, stream)) return;  // answered or ended meanwhile
      call = abandoned;
    }
    if (call) call(id);
  }
};

// The way back of one request: its event stream, until the answer goes or the
// request ends without one.
class StreamableHttpConnection::RequestReply final : public Reply {
 public:
  RequestReply(std::shared_ptr<Streams> streams, std::string key, std::shared_ptr<EventStream> stream)
      : streams_(std::move(streams)), key_(std::move(key)), stream_(std::move(stream)) {}
  ~RequestReply() override { drop(); }
  RequestReply(const RequestReply&) = delete;
  RequestReply& operator=(const RequestReply&) = delete;

  // An answer ends its stream: the event and the end are handed over together.
  void send(const json::Value& answer) override {
    if (streams_->take(key_, *stream_)) stream_->finish(sse_message(json::to_compact(answer)));
  }
  // One event of one data line (compact JSON holds no line break), after the
  // stream's opening while that still waits, so the event is moved in whole.
  std::optional<Framing> framing() override {
    std::string before = stream_->opening_for_last_event();
    opening_bytes_ = before.size();
    before += kSseMessageStart;
    return Framing{std::move(before), std::string(kSseMessageEnd)};
  }
  void send_framed(std::string framed, common::MemoryBudget::Reservation room) override {
    if (streams_->take(key_, *stream_)) stream_->finish_with_opening(std::move(framed), opening_bytes_, std::move(room));
  }
  void send_spooled(std::shared_ptr<SpooledAnswer> answer, common::MemoryBudget::Reservation room) override {
    if (streams_->take(key_, *stream_))
      stream_->finish_with_spooled(std::move(answer), opening_bytes_, std::move(room));
  }
  void drop() override {
    if (streams_->take(key_, *stream_)) stream_->finish();
  }
  bool wanted() const override { return stream_->attached(); }

 private:
  std::shared_ptr<Streams> streams_;
  std::string key_;
  std::shared_ptr<EventStream> stream_;
  std::size_t opening_bytes_ = 0;  // of the opening that framing() put in front
};

struct StreamableHttpConnection::Impl {
  StreamTiming timing;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Incoming)> inbox;
  std::shared_ptr<Streams> streams = std::make_shared<Streams>();

  Impl(const asio::any_io_executor& ex, StreamTiming t) : timing(t), inbox(ex, kInboxCapacity) {}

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
StreamableHttpConnection::submit_request(const json::Value& id, Incoming incoming,
                                         const asio::any_io_executor& reader_loop) {
  Streams& streams = *impl_->streams;
  std::string key = id_key(id);
  auto stream = std::make_shared<EventStream>(
      reader_loop, impl_->timing,
      [weak = std::weak_ptr<Streams>(impl_->streams), key, id](const EventStream& left) {
        if (auto owner = weak.lock()) owner->left(key, left, id);
      });
  incoming.reply = std::make_unique<RequestReply>(impl_->streams, key, stream);
  {
    std::lock_guard lock(streams.mutex);
    if (streams.input_closed) return std::unexpected(Refusal::closed);
    // Registered before the session can see the request, so the answer finds it.
    streams.waiting.emplace(key, stream);
  }
  if (impl_->send(std::move(incoming))) return stream;
  streams.take(key, *stream);
  std::lock_guard lock(streams.mutex);
  return std::unexpected(streams.input_closed ? Refusal::closed : Refusal::full);
}

std::expected<void, StreamableHttpConnection::Refusal> StreamableHttpConnection::submit(Incoming incoming) {
  Streams& streams = *impl_->streams;
  {
    std::lock_guard lock(streams.mutex);
    if (streams.input_closed) return std::unexpected(Refusal::closed);
  }
  if (impl_->send(std::move(incoming))) return {};
  std::lock_guard lock(streams.mutex);
  return std::unexpected(streams.input_closed ? Refusal::closed : Refusal::full);
}

void StreamableHttpConnection::end_request_stream(const json::Value& id) {
  Streams& streams = *impl_->streams;
  std::vector<std::shared_ptr<EventStream>> ended;
  {
    std::lock_guard lock(streams.mutex);
    auto [first, last] = streams.waiting.equal_range(id_key(id));
    for (auto it = first; it != last; ++it) ended.push_back(it->second);
    streams.waiting.erase(first, last);
  }
  for (auto& stream : ended) stream->finish();
}

std::shared_ptr<EventStream> StreamableHttpConnection::open_standalone_stream(const asio::any_io_executor& reader_loop) {
  Streams& streams = *impl_->streams;
  StreamTiming timing = impl_->timing;
  timing.opening = {};  // a stream with no answer to wait for opens at once
  auto stream = std::make_shared<EventStream>(reader_loop, timing);
  std::shared_ptr<EventStream> earlier;
  {
    std::lock_guard lock(streams.mutex);
    if (streams.input_closed) return nullptr;
    earlier = std::exchange(streams.standalone, stream);
  }
  if (earlier) earlier->finish();
  return stream;
}

void StreamableHttpConnection::close_input() {
  Streams& streams = *impl_->streams;
  std::shared_ptr<EventStream> standalone;
  {
    std::lock_guard lock(streams.mutex);
    if (streams.input_closed) return;
    streams.input_closed = true;
    standalone = std::move(streams.standalone);
  }
  if (standalone) standalone->finish();
  impl_->end_input();
}

bool StreamableHttpConnection::answering() const {
  std::lock_guard lock(impl_->streams->mutex);
  return !impl_->streams->waiting.empty();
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
  {
    std::lock_guard lock(impl_->streams->mutex);
    if (impl_->streams->closed) return common::fail("connection closed");
    // An answer that did not come through its request's reply has no stream to go to.
    if (!is_response(message)) target = impl_->streams->standalone;
  }
  // Nobody waits for it: no standalone stream open.
  if (target) target->push(sse_message(json::to_compact(message)));
  return common::Status{};
}

void StreamableHttpConnection::on_abandoned(std::function<void(const json::Value& id)> listener) {
  std::lock_guard lock(impl_->streams->mutex);
  impl_->streams->abandoned = std::move(listener);
}

void StreamableHttpConnection::close() {
  Streams& streams = *impl_->streams;
  std::multimap<std::string, std::shared_ptr<EventStream>> waiting;
  std::shared_ptr<EventStream> standalone;
  bool end_input = false;
  {
    std::lock_guard lock(streams.mutex);
    if (streams.closed) return;
    streams.closed = true;
    end_input = !std::exchange(streams.input_closed, true);
    waiting = std::move(streams.waiting);
    streams.waiting.clear();
    standalone = std::move(streams.standalone);
  }
  for (auto& [key, stream] : waiting) stream->finish();
  if (standalone) standalone->finish();
  if (end_input) impl_->end_input();
}

}  // namespace quorlan_mcp::mcp
