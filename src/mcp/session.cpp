#include "mcp/session.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/call_on.hpp"
#include "common/log.hpp"
#include "common/memory_reserve.hpp"
#include "common/wake_signal.hpp"
#include "mcp/answer_room.hpp"

namespace quorlan_mcp::mcp {
namespace {

// Diagnostics of the protocol layer use their own target, outside the program's.
constexpr const char* kTarget = "mcp::service";

std::string id_key(const json::Value& id) { return json::to_compact(id); }

common::Error unexpected_message(std::string_view expected, const Message& message) {
  std::string got = std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Request>) return "request " + m.method;
        if constexpr (std::is_same_v<T, Notification>) return "notification " + m.method;
        if constexpr (std::is_same_v<T, Response>) return "response " + json::to_compact(m.id);
      },
      message);
  return common::Error("expected " + std::string(expected) + ", received " + got);
}

// Tool calls share the lane fairly by user; on stdio, and for calls nobody signed,
// there is one.
std::string lane_owner(const CallContext& context) {
  return context.auth ? "user:" + std::to_string(context.auth->user_id) : std::string();
}

// Writes a message in its transport's framing, in one pass into a text of its exact
// size, and lets the message go where it runs. Made before the co_await that hands it
// over: g++ 12 miscompiles such temporaries inside a co_await.
struct FramedText {
  json::Value message;
  Framing framing;
  std::function<void(std::size_t)> before_buffer;

  std::string operator()() {
    const std::size_t size = framing.before.size() + json::compact_size(message) + framing.after.size();
    if (before_buffer) before_buffer(size);
    std::string out;
    out.reserve(size);
    out += framing.before;
    json::append_compact(out, message);
    out += framing.after;
    message = json::Value();
    return out;
  }
};

// Reads a message and lets its text go where it runs. A message that cannot be read
// (memory ran out while reading it) is rejected with the error unreadable() gives.
struct DecodedText {
  std::string text;
  std::function<void(std::size_t)> before_buffer;

  std::expected<Message, Rejected> operator()() {
    try {
      if (before_buffer) before_buffer(text.size());
      return decode_and_release(text);
    } catch (const std::exception& e) {
      QN_WARN(kTarget, "could not read an incoming message", {"error", e.what()});
    }
    Rejected rejected = unreadable(text);
    std::string().swap(text);
    return std::unexpected(std::move(rejected));
  }
};

// The text of a tool's result in its answer: result.content[0].text; null when absent.
json::Value* spooled_text_slot(json::Value& message) {
  auto result = message.find("result");
  if (result == message.end() || !result->is_object()) return nullptr;
  auto content = result->find("content");
  if (content == result->end() || !content->is_array() || content->empty()) return nullptr;
  json::Value& item = (*content)[0];
  if (!item.is_object()) return nullptr;
  auto text = item.find("text");
  if (text == item.end() || !text->is_string()) return nullptr;
  return &*text;
}

// A text as it stands inside a compact JSON string, without the quotes.
std::string escaped(const std::string& text) {
  std::string quoted = json::to_compact(json::Value(text));
  return quoted.substr(1, quoted.size() - 2);
}

// The compact message around its text `slot`: what comes before the base64 (up to the
// end of `head`) and after it (from `tail` on). Escaping is character by character,
// so the compact text of head + base64 + tail is the three escaped in turn; where the
// string starts is found by writing the message with the texts "" and "a".
std::pair<std::string, std::string> split_at_text(json::Value& message, json::Value& slot, const std::string& head,
                                                  const std::string& tail) {
  slot = std::string("a");
  const std::string with_a = json::to_compact(message);
  slot = std::string();
  std::string empty = json::to_compact(message);
  std::size_t start = 0;
  while (start < empty.size() && start < with_a.size() && empty[start] == with_a[start]) ++start;
  std::string before = empty.substr(0, start) + escaped(head);
  std::string after = escaped(tail) + empty.substr(start);
  return {std::move(before), std::move(after)};
}

// Makes a spooled text whole where it runs.
struct MaterializedText {
  const SpooledText* text;
  common::Result<std::string> operator()() const { return materialize(*text); }
};

// The internal errors of a request whose handling threw: for want of memory, or else.
constexpr std::string_view kOutOfMemory =
    "the server is busy: not enough memory is free for this request; try again shortly";
constexpr std::string_view kRequestFailed = "the request failed inside the server";

// How often, and how far apart, a read that memory ran out for is tried again.
constexpr int kUnreadTries = 20;
constexpr std::chrono::milliseconds kUnreadPause{100};

// The short text of the internal error that answers a request whose answer could not
// be written.
constexpr std::string_view kUnwrittenAnswer = "the answer could not be written";

}  // namespace

std::shared_ptr<Session> Session::create(RequestHandler handler, std::shared_ptr<Connection> connection,
                                         std::shared_ptr<common::WorkLane> lane, PayloadWork payload_work) {
  return std::make_shared<Session>(Private{}, std::move(handler), std::move(connection), std::move(lane),
                                   std::move(payload_work));
}

Session::Session(Private, RequestHandler handler, std::shared_ptr<Connection> connection,
                 std::shared_ptr<common::WorkLane> lane, PayloadWork payload_work)
    : handler_(std::move(handler)),
      connection_(std::move(connection)),
      lane_(std::move(lane)),
      payload_(std::move(payload_work)) {}

std::optional<PeerInfo> Session::peer_info() const {
  std::lock_guard lock(mutex_);
  return peer_info_;
}

bool Session::negotiated(std::string_view version) const {
  std::lock_guard lock(mutex_);
  return peer_info_ && peer_info_->protocol_version && negotiate_version(*peer_info_->protocol_version) == version;
}

void Session::record_peer_info(const json::Value& params) {
  {
    std::lock_guard lock(mutex_);
    if (!peer_info_) {
      peer_info_ = read_peer_info(params);
      return;
    }
  }
  QN_WARN(kTarget, "trying to set peer info, which is already initialized");
}

CallContext Session::make_context(Request& request, std::shared_ptr<const AuthInfo> auth) const {
  CallContext context;
  context.request_id = request.id;
  if (request.params.is_object()) {
    if (auto meta = request.params.find("_meta"); meta != request.params.end()) {
      context.meta = std::make_shared<const json::Value>(std::move(*meta));
      request.params.erase(meta);
    }
  }
  context.auth = std::move(auth);
  context.answer_room = std::make_shared<AnswerRoom>();
  return context;
}

asio::awaitable<std::optional<Message>> Session::decode_or_answer(Incoming& incoming) {
  if (incoming.decoded) co_return std::move(*incoming.decoded);
  std::expected<Message, Rejected> message;
  if (payload_.executor && incoming.text.size() >= kLargeMessageBytes) {
    // Read, and its text let go, off the event loop.
    DecodedText work{std::move(incoming.text), payload_.before_buffer};
    message = co_await common::call_on(payload_.executor, std::move(work));
  } else {
    DecodedText work{std::move(incoming.text), nullptr};
    message = work();
  }
  if (message) co_return std::move(*message);
  QN_DEBUG(kTarget, "rejected an incoming message", {"error", message.error().error.message});
  if (auto written = co_await reply_to(incoming, error_message(message.error().id, message.error().error)); !written)
    QN_DEBUG(kTarget, "could not send an answer", {"error", written.error().full_text()});
  co_return std::nullopt;
}

asio::awaitable<McpResult<json::Value>> Session::handle(std::string_view method, json::Value params,
                                                        const CallContext& context) const {
  // Memory ran short: new work waits until it is back; a ping costs nothing.
  if (method != "ping" && !common::memory_reserve::ready())
    co_return std::unexpected(McpError::internal(std::string(kOutOfMemory)));
  try {
    co_return co_await handler_(method, std::move(params), context);
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(McpError::internal(std::string(kOutOfMemory)));
  } catch (const std::length_error&) {
    co_return std::unexpected(McpError::internal(std::string(kOutOfMemory)));
  } catch (const std::exception& e) {
    // What an exception says is for the log, not for the client.
    QN_WARN(kTarget, "a request failed", {"method", std::string(method)}, {"error", e.what()});
    co_return std::unexpected(McpError::internal(std::string(kRequestFailed)));
  }
}

asio::awaitable<common::Status> Session::reply_to(Incoming& incoming, const json::Value& message) {
  if (!incoming.reply) co_return co_await connection_->write(message);
  incoming.reply->send(message);
  co_return common::Status{};
}

asio::awaitable<common::Status> Session::answer(Incoming& incoming, const json::Value& id,
                                                const McpResult<json::Value>& result) {
  const json::Value message = result ? result_message(id, *result) : error_message(id, result.error());
  co_return co_await reply_to(incoming, message);
}

asio::awaitable<common::Status> Session::handshake() {
  // Phase one: the initialize request; pings before it are answered.
  while (true) {
    auto incoming = co_await connection_->read();
    if (!incoming) co_return common::fail("connection closed: initialize request");
    auto message = co_await decode_or_answer(*incoming);
    if (!message) continue;
    auto* request = std::get_if<Request>(&*message);
    if (request && request->method == "ping") {
      if (auto ok = co_await reply_to(*incoming, result_message(request->id, json::Value::object())); !ok)
        co_return std::unexpected(std::move(ok.error()));
      continue;
    }
    if (!request || request->method != "initialize")
      co_return std::unexpected(unexpected_message("initialize request", *message));

    record_peer_info(request->params);
    std::optional<std::string> requested;
    if (const json::Value& params = request->params; params.is_object()) {
      if (auto version = params.find("protocolVersion"); version != params.end() && version->is_string())
        requested = version->get<std::string>();
    }
    const CallContext context = make_context(*request, incoming->auth);
    auto result = co_await handle(request->method, std::move(request->params), context);
    if (result && result->is_object() && requested) (*result)["protocolVersion"] = negotiate_version(*requested);
    if (auto ok = co_await answer(*incoming, request->id, result); !ok)
      co_return std::unexpected(std::move(ok.error()));
    break;
  }
  // Phase two: the client's initialized notification.
  while (true) {
    auto incoming = co_await connection_->read();
    if (!incoming) co_return common::fail("connection closed: initialize notification");
    auto message = co_await decode_or_answer(*incoming);
    if (!message) continue;
    if (auto* request = std::get_if<Request>(&*message); request && request->method == "ping") {
      if (auto ok = co_await reply_to(*incoming, result_message(request->id, json::Value::object())); !ok)
        co_return std::unexpected(std::move(ok.error()));
      continue;
    }
    // A client that starts with its requests without announcing itself is served.
    if (auto* request = std::get_if<Request>(&*message)) {
      pending_ = Pending{std::move(*request), std::move(incoming->auth), std::move(incoming->reply)};
      co_return common::Status{};
    }
    auto* notification = std::get_if<Notification>(&*message);
    if (!notification) continue;  // a response to nothing we asked
    if (notification->method == "notifications/initialized") co_return common::Status{};
    on_notification(*notification);
  }
}

// One request in flight: its strand, its cancellation, the flag its context shares
// and its way back.
struct Session::InFlight {
  InFlight(asio::strand<asio::any_io_executor> on, json::Value request_id, std::shared_ptr<std::atomic<bool>> flag,
           std::unique_ptr<Reply> way_back)
      : strand(std::move(on)), id(std::move(request_id)), cancelled(std::move(flag)), reply(std::move(way_back)) {}

  asio::strand<asio::any_io_executor> strand;
  json::Value id;
  std::shared_ptr<std::atomic<bool>> cancelled;
  const std::unique_ptr<Reply> reply;  // null: the answer goes through the connection
  asio::cancellation_signal signal;  // touched on the strand only

  // False once nobody can receive the answer.
  bool wanted() const { return !reply || reply->wanted(); }

  // The flag first: a request whose coroutine has not started yet sees it when it does.
  static void cancel(const std::shared_ptr<InFlight>& request) {
    request->cancelled->store(true);
    asio::post(request->strand, [request] { request->signal.emit(asio::cancellation_type::terminal); });
  }
};

struct Session::Idle {
  explicit Idle(const asio::any_io_executor& executor) : signal(executor) {}
  void wake() { signal.notify(); }
  common::WakeSignal signal;
};

// The request's place in the table of requests in flight, for the life of its
// coroutine; its way back closes with it (a request that ends unanswered leaves no
// stream waiting), and the last one to go wakes drain().
class Session::InFlightEntry {
 public:
  InFlightEntry(std::shared_ptr<Session> session, std::shared_ptr<InFlight> request)
      : session_(std::move(session)), key_(id_key(request->id)), request_(std::move(request)) {
    std::lock_guard lock(session_->mutex_);
    session_->in_flight_.emplace(key_, request_);
  }
  InFlightEntry(InFlightEntry&& other) noexcept
      : session_(std::move(other.session_)), key_(std::move(other.key_)), request_(std::move(other.request_)) {}
  InFlightEntry& operator=(InFlightEntry&&) = delete;
  const InFlight& request() const { return *request_; }
  ~InFlightEntry() {
    if (!session_) return;
    if (request_->reply) request_->reply->drop();
    Idle* idle = nullptr;
    {
      std::lock_guard lock(session_->mutex_);
      auto [first, last] = session_->in_flight_.equal_range(key_);
      for (auto it = first; it != last; ++it) {
        if (it->second == request_) {
          session_->in_flight_.erase(it);
          break;
        }
      }
      if (session_->in_flight_.empty()) idle = session_->idle_.get();
    }
    if (idle) idle->wake();
  }

 private:
  std::shared_ptr<Session> session_;
  std::string key_;
  std::shared_ptr<InFlight> request_;
};

Session::~Session() = default;

asio::awaitable<void> Session::serve() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mutex_);
    if (!idle_) idle_ = std::make_unique<Idle>(executor);
  }
  connection_->on_abandoned([weak = weak_from_this()](const json::Value& id) {
    if (auto self = weak.lock()) self->cancel_requests(&id, true);
  });
  if (auto pending = std::exchange(pending_, std::nullopt))
    start_request(executor, std::move(pending->request), std::move(pending->auth), std::move(pending->reply));
  for (int unread = 0;;) {
    // A read that memory ran out for is tried again a little later, for a while.
    std::optional<Incoming> incoming;
    bool short_of_memory = false;
    try {
      incoming = co_await connection_->read();
    } catch (const std::bad_alloc&) {
      if (++unread > kUnreadTries) throw;
      short_of_memory = true;
    }
    if (short_of_memory) {
      asio::steady_timer pause(executor, kUnreadPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    unread = 0;
    if (!incoming) break;
    // A request that cannot start for want of memory is refused; serving goes on.
    std::optional<json::Value> refused;
    try {
      auto message = co_await decode_or_answer(*incoming);
      if (!message) continue;
      if (auto* request = std::get_if<Request>(&*message)) {
        refused = request->id;
        start_request(executor, std::move(*request), std::move(incoming->auth), std::move(incoming->reply));
        refused.reset();
      } else if (auto* notification = std::get_if<Notification>(&*message)) {
        on_notification(*notification);
      }
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (refused) co_await refuse(*incoming, *refused);
  }
  co_await drain();
}

asio::awaitable<void> Session::refuse(Incoming& incoming, const json::Value& id) {
  try {
    const json::Value message = error_message(id, McpError::internal(std::string(kOutOfMemory)));
    (void)co_await reply_to(incoming, message);
  } catch (const std::exception& e) {
    QN_DEBUG(kTarget, "could not refuse a request", {"error", e.what()});
  }
}

void Session::start_request(const asio::any_io_executor& executor, Request request,
                            std::shared_ptr<const AuthInfo> auth, std::unique_ptr<Reply>&& reply) {
  auto context = make_context(request, std::move(auth));
  auto in_flight =
      std::make_shared<InFlight>(asio::make_strand(executor), request.id, context.cancelled, std::move(reply));
  InFlightEntry entry(shared_from_this(), in_flight);
  // Spawned from its strand, where its cancellation is emitted too: the signal is
  // never touched from two threads at once. Dropped unrun, the entry goes with it.
  asio::dispatch(in_flight->strand, [self = shared_from_this(), request = std::move(request),
                                     context = std::move(context), entry = std::move(entry), in_flight]() mutable {
    auto slot = in_flight->signal.slot();
    // The completion holds the request, so the signal outlives its coroutine.
    asio::co_spawn(in_flight->strand,
                   run_request(std::move(self), std::move(request), std::move(context), std::move(entry)),
                   asio::bind_cancellation_slot(slot, [in_flight](std::exception_ptr) {}));
  });
}

asio::awaitable<void> Session::run_request(std::shared_ptr<Session> self, Request request, CallContext context,
                                           InFlightEntry entry) {
  // `entry` leaves the table, and closes the request's way back, with this frame.
  try {
    co_await serve_request(std::move(self), std::move(request), std::move(context), entry.request());
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      QN_DEBUG(kTarget, "a request failed", {"error", e.what()});
  } catch (const std::exception& e) {
    QN_DEBUG(kTarget, "a request failed", {"error", e.what()});
  }
  // A cancellation that came last must not fail what runs after this frame.
  co_await asio::this_coro::reset_cancellation_state();
}

asio::awaitable<void> Session::serve_request(std::shared_ptr<Session> self, Request request, CallContext context,
                                             const InFlight& in_flight) {
  const auto& flag = context.cancelled;
  if (flag->load()) co_return;  // cancelled before it started
  std::optional<common::WorkLane::Place> place;
  // Everything but a tool call is quick work that waits on nothing.
  if (request.method == "tools/call") {
    place = co_await self->lane_->enter(lane_owner(context));
    if (flag->load()) co_return;  // cancelled while it waited: it left the queue
    if (!place) {
      QN_DEBUG(kTarget, "refused a tool call: the lane is full");
      co_return co_await self->send_answer(in_flight,
                                           std::unexpected(McpError::internal(std::string(kLaneBusyMessage))));
    }
    // Dropped when its turn comes if its answer has nowhere to go.
    if (!in_flight.wanted()) {
      QN_DEBUG(kTarget, "dropped a tool call nobody waits for", {"id", id_key(request.id)});
      co_return;
    }
  }
  if (request.method == "initialize") self->record_peer_info(request.params);
  auto result = co_await self->handle(request.method, std::move(request.params), context);
  place.reset();
  // A cancelled request gets no answer.
  if (flag->load()) co_return;
  std::optional<SpooledText> spooled = std::move(context.answer_room->spooled);
  co_await self->send_answer(in_flight, std::move(result), std::move(context.answer_room->room), std::move(spooled));
}

asio::awaitable<void> Session::send_answer(const InFlight& in_flight, McpResult<json::Value> result,
                                           common::MemoryBudget::Reservation room,
                                           std::optional<SpooledText> spooled) {
  if (in_flight.cancelled->load()) co_return;
  bool failed = false;
  try {
    if (spooled && result) {
      co_await send_spooled(in_flight, std::move(*result), std::move(*spooled), std::move(room));
    } else {
      json::Value message =
          result ? result_message(in_flight.id, std::move(*result)) : error_message(in_flight.id, result.error());
      co_await send_message(in_flight, message, std::move(room));
    }
  } catch (const std::exception& e) {
    // A cancelled request gets no answer, whatever its writing was doing.
    failed = !in_flight.cancelled->load();
    if (failed)
      QN_WARN(kTarget, "could not write an answer", {"id", id_key(in_flight.id)}, {"error", e.what()});
  }
  if (!failed) co_return;
  // Nothing went out: the request is answered all the same, with a small error.
  const json::Value error = error_message(in_flight.id, McpError::internal(std::string(kUnwrittenAnswer)));
  co_await send_value(in_flight, error);
}

asio::awaitable<void> Session::send_message(const InFlight& in_flight, json::Value& message,
                                            common::MemoryBudget::Reservation room) {
  if (payload_.executor && json::compact_size_over(message, kLargeMessageBytes)) {
    const bool sent = co_await send_large_answer(in_flight, message, std::move(room));
    if (sent) co_return;
  }
  co_await send_value(in_flight, message);
}

asio::awaitable<void> Session::send_value(const InFlight& in_flight, const json::Value& message) {
  if (in_flight.reply) {
    in_flight.reply->send(message);
    co_return;
  }
  auto written = connection_->write_now(message);
  if (!written) written = co_await connection_->write(message);
  if (!*written) QN_DEBUG(kTarget, "could not send an answer", {"error", written->error().full_text()});
}

asio::awaitable<bool> Session::send_large_answer(const InFlight& in_flight, json::Value& message,
                                                 common::MemoryBudget::Reservation room) {
  // No conditional operator: g++ 12 miscompiles its temporaries in a coroutine.
  std::optional<Framing> framing;
  if (in_flight.reply)
    framing = in_flight.reply->framing();
  else
    framing = connection_->framing();
  if (!framing) co_return false;
  // Written, and the value let go, off the event loop: the loop only hands the text on.
  FramedText work{std::move(message), std::move(*framing), payload_.before_buffer};
  std::string framed = co_await common::call_on(payload_.executor, std::move(work));
  if (in_flight.cancelled->load()) co_return true;
  // The room the tool left goes with the text until it is written.
  if (room.bytes() > framed.size()) room.shrink_to(framed.size());
  if (in_flight.reply) {
    in_flight.reply->send_framed(std::move(framed), std::move(room));
    co_return true;
  }
  if (auto written = co_await connection_->write_framed(std::move(framed), std::move(room)); !written)
    QN_DEBUG(kTarget, "could not send an answer", {"error", written.error().full_text()});
  co_return true;
}

asio::awaitable<void> Session::send_spooled(const InFlight& in_flight, json::Value result, SpooledText text,
                                            common::MemoryBudget::Reservation room) {
  json::Value message = result_message(in_flight.id, std::move(result));
  json::Value* slot = spooled_text_slot(message);
  if (!slot) throw std::runtime_error("a spooled text has no place in its answer");
  std::optional<Framing> framing;
  if (in_flight.reply)
    framing = in_flight.reply->framing();
  else
    framing = connection_->framing();
  if (!framing) {
    // The way back takes values only: the text is made whole first, off the loop.
    MaterializedText work{&text};
    common::Result<std::string> whole;
    if (payload_.executor)
      whole = co_await common::call_on(payload_.executor, work);
    else
      whole = work();
    if (!whole) throw std::runtime_error(whole.error().full_text());
    *slot = std::move(*whole);
    co_await send_value(in_flight, message);
    co_return;
  }
  std::pair<std::string, std::string> around = split_at_text(message, *slot, text.head, text.tail);
  auto answer = std::make_shared<SpooledAnswer>(framing->before + around.first, std::move(text.file),
                                                std::move(around.second) + framing->after);
  if (in_flight.cancelled->load()) co_return;
  if (in_flight.reply) {
    in_flight.reply->send_spooled(std::move(answer), std::move(room));
    co_return;
  }
  const common::Status written = co_await connection_->write_spooled(std::move(answer), payload_.executor, std::move(room));
  if (!written)
    QN_DEBUG(kTarget, "could not send an answer", {"error", written.error().full_text()});
}

void Session::on_notification(const Notification& notification) {
  if (notification.method != "notifications/cancelled") return;
  if (!notification.params.is_object()) return;
  auto id = notification.params.find("requestId");
  if (id == notification.params.end()) return;
  cancel_requests(&*id, false);
}

void Session::cancel_requests(const json::Value* id, bool only_unwanted) {
  std::vector<std::shared_ptr<InFlight>> found;
  {
    std::lock_guard lock(mutex_);
    if (id) {
      auto [first, last] = in_flight_.equal_range(id_key(*id));
      for (auto it = first; it != last; ++it) found.push_back(it->second);
    } else {
      for (const auto& [key, request] : in_flight_) found.push_back(request);
    }
  }
  for (const auto& request : found) {
    if (only_unwanted && request->wanted()) continue;
    InFlight::cancel(request);
  }
}

asio::awaitable<void> Session::drain() {
  // Requests whose client has gone (the session was deleted, say) stop now.
  cancel_requests(nullptr, true);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_.empty()) co_return;
    }
    co_await idle_->signal.wait();
  }
}

}  // namespace quorlan_mcp::mcp
