#include "mcp/session.hpp"

#include <chrono>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"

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

}  // namespace

std::shared_ptr<Session> Session::create(RequestHandler handler, std::shared_ptr<Connection> connection,
                                         std::shared_ptr<common::WorkLane> lane) {
  return std::make_shared<Session>(Private{}, std::move(handler), std::move(connection), std::move(lane));
}

Session::Session(Private, RequestHandler handler, std::shared_ptr<Connection> connection,
                 std::shared_ptr<common::WorkLane> lane)
    : handler_(std::move(handler)), connection_(std::move(connection)), lane_(std::move(lane)) {}

json::Value Session::peer_info() const {
  std::lock_guard lock(mutex_);
  return peer_info_;
}

void Session::record_peer_info(const json::Value& params) {
  {
    std::lock_guard lock(mutex_);
    if (peer_info_.is_null()) {
      json::Value info = json::Value::object();
      for (const char* key : {"protocolVersion", "capabilities", "clientInfo"})
        if (params.is_object() && params.contains(key)) info[key] = params[key];
      peer_info_ = std::move(info);
      return;
    }
  }
  QN_WARN(kTarget, "trying to set peer info, which is already initialized");
}

CallContext Session::make_context(const Request& request, std::shared_ptr<const AuthInfo> auth) const {
  CallContext context;
  context.request_id = request.id;
  if (request.params.is_object()) {
    if (auto meta = request.params.find("_meta"); meta != request.params.end()) context.meta = *meta;
  }
  context.auth = std::move(auth);
  return context;
}

asio::awaitable<std::optional<Message>> Session::decode_or_answer(Incoming& incoming) {
  if (incoming.decoded) co_return std::move(*incoming.decoded);
  auto message = decode(incoming.text);
  if (message) co_return std::move(*message);
  QN_DEBUG(kTarget, "rejected an incoming message", {"error", message.error().error.message});
  if (auto written = co_await connection_->write(error_message(message.error().id, message.error().error)); !written)
    QN_DEBUG(kTarget, "could not send an answer", {"error", written.error().full_text()});
  co_return std::nullopt;
}

asio::awaitable<McpResult<json::Value>> Session::handle(std::string_view method, const json::Value& params,
                                                        const CallContext& context) const {
  try {
    co_return co_await handler_(method, params, context);
  } catch (const std::exception& e) {
    co_return std::unexpected(McpError::internal(e.what()));
  }
}

asio::awaitable<common::Status> Session::answer(const json::Value& id, const McpResult<json::Value>& result) {
  if (result) co_return co_await connection_->write(result_message(id, *result));
  co_return co_await connection_->write(error_message(id, result.error()));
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
      if (auto ok = co_await connection_->write(result_message(request->id, json::Value::object())); !ok)
        co_return std::unexpected(std::move(ok.error()));
      continue;
    }
    if (!request || request->method != "initialize")
      co_return std::unexpected(unexpected_message("initialize request", *message));

    record_peer_info(request->params);
    const CallContext context = make_context(*request, incoming->auth);
    auto result = co_await handle(request->method, request->params, context);
    if (result && result->is_object()) {
      const json::Value& params = request->params;
      if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string())
        (*result)["protocolVersion"] = negotiate_version(params["protocolVersion"].get<std::string>());
    }
    if (auto ok = co_await answer(request->id, result); !ok) co_return std::unexpected(std::move(ok.error()));
    break;
  }
  // Phase two: the client's initialized notification.
  while (true) {
    auto incoming = co_await connection_->read();
    if (!incoming) co_return common::fail("connection closed: initialize notification");
    auto message = co_await decode_or_answer(*incoming);
    if (!message) continue;
    if (auto* request = std::get_if<Request>(&*message); request && request->method == "ping") {
      if (auto ok = co_await connection_->write(result_message(request->id, json::Value::object())); !ok)
        co_return std::unexpected(std::move(ok.error()));
      continue;
    }
    // A client that starts with its requests without announcing itself is served.
    if (auto* request = std::get_if<Request>(&*message)) {
      pending_ = Pending{std::move(*request), std::move(incoming->auth)};
      co_return common::Status{};
    }
    auto* notification = std::get_if<Notification>(&*message);
    if (!notification) continue;  // a response to nothing we asked
    if (notification->method == "notifications/initialized") co_return common::Status{};
    on_notification(*notification);
  }
}

asio::awaitable<void> Session::serve() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (auto pending = std::exchange(pending_, std::nullopt))
    start_request(executor, std::move(pending->request), std::move(pending->auth));
  while (auto incoming = co_await connection_->read()) {
    auto message = co_await decode_or_answer(*incoming);
    if (!message) continue;
    if (auto* request = std::get_if<Request>(&*message))
      start_request(executor, std::move(*request), std::move(incoming->auth));
    else if (auto* notification = std::get_if<Notification>(&*message))
      on_notification(*notification);
  }
  co_await drain();
}

void Session::start_request(const asio::any_io_executor& executor, Request request,
                            std::shared_ptr<const AuthInfo> auth) {
  auto context = make_context(request, std::move(auth));
  {
    std::lock_guard lock(mutex_);
    in_flight_.emplace(id_key(request.id), context.cancelled);
  }
  asio::co_spawn(executor, run_request(shared_from_this(), std::move(request), std::move(context)), asio::detached);
}

asio::awaitable<void> Session::run_request(std::shared_ptr<Session> self, Request request, CallContext context) {
  const auto& flag = context.cancelled;
  std::optional<common::WorkLane::Place> place;
  // Everything but a tool call is quick work that waits on nothing.
  if (request.method == "tools/call") {
    place = co_await self->lane_->enter(lane_owner(context));
    if (!place) {
      QN_DEBUG(kTarget, "refused a tool call: the lane is full");
      co_return co_await self->send_answer(request.id,
                                           std::unexpected(McpError::internal(std::string(kLaneBusyMessage))), flag);
    }
    // Dropped when its turn comes if it was cancelled or its answer has nowhere to go.
    if (flag->load() || !self->connection_->wants_answer(request.id)) {
      QN_DEBUG(kTarget, "dropped a tool call nobody waits for", {"id", id_key(request.id)});
      co_return self->request_done(request.id, flag);
    }
  }
  if (request.method == "initialize") self->record_peer_info(request.params);
  auto result = co_await self->handle(request.method, request.params, context);
  place.reset();
  co_await self->send_answer(request.id, result, flag);
}

asio::awaitable<void> Session::send_answer(const json::Value& id, const McpResult<json::Value>& result,
                                           const std::shared_ptr<std::atomic<bool>>& flag) {
  // A cancelled request gets no answer.
  if (flag->load()) co_return request_done(id, flag);
  json::Value message = result ? result_message(id, *result) : error_message(id, result.error());
  auto written = connection_->write_now(message);
  if (!written) written = co_await connection_->write(message);
  if (!*written) QN_DEBUG(kTarget, "could not send an answer", {"error", written->error().full_text()});
  request_done(id, flag);
}

void Session::request_done(const json::Value& id, const std::shared_ptr<std::atomic<bool>>& flag) {
  std::lock_guard lock(mutex_);
  auto range = in_flight_.equal_range(id_key(id));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == flag) {
      in_flight_.erase(it);
      break;
    }
  }
}

void Session::on_notification(const Notification& notification) {
  if (notification.method != "notifications/cancelled") return;
  if (!notification.params.is_object()) return;
  auto id = notification.params.find("requestId");
  if (id == notification.params.end()) return;
  std::lock_guard lock(mutex_);
  auto range = in_flight_.equal_range(id_key(*id));
  for (auto it = range.first; it != range.second; ++it) it->second->store(true);
}

asio::awaitable<void> Session::drain() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (in_flight_.empty()) co_return;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace quorlan_mcp::mcp
