/*
 * Serves the streamable-HTTP transport for MCP. Each request passes the Host, Origin and, for
 * POST, Accept and Content-Type checks, and is then routed by method and the session header.
 * Sessions sit in a table keyed by a random id, with per-owner counts kept in step under one
 * mutex. Each session runs as a coroutine on the loop of the request that opened it, and a timer
 * on a strand reaps idle ones. The service must be owned by a shared_ptr made in create(), since
 * both the reaper and each session's end handler hold only a weak reference to it.
 */
#include "mcp/streamable_http_service.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/call_on.hpp"
#include "common/keyed_hash.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/session.hpp"
#include "mcp/session_fingerprint.hpp"
#include "mcp/streamable_http_checks.hpp"
#include "mcp/streamable_http_connection.hpp"

namespace quorlan_mcp::mcp {
namespace {

constexpr const char* kTarget = "mcp::transport::streamable_http";
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";
// A version header naming one of these is accepted at once; check_version asks the session about
// any other.
constexpr std::array<std::string_view, 4> kKnownVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                            "2025-11-25"};

using common::ascii_lower;
using common::equal_ignoring_ascii_case;

// Compares char pairs after ASCII lowering. An empty `part` matches any non-empty text, because
// std::search then returns text.begin().
bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) { return ascii_lower(x) == ascii_lower(y); }) != text.end();
}

// The media type without parameters, in lower case.
std::string media_type(std::string_view content_type) {
  // find returns npos when there is no ';', and substr then keeps the whole string; e.g. "
  // Application/JSON ; charset=utf-8" ends as "application/json".
  content_type = content_type.substr(0, content_type.find(';'));
  while (!content_type.empty() && (content_type.front() == ' ' || content_type.front() == '\t'))
    content_type.remove_prefix(1);
  while (!content_type.empty() && (content_type.back() == ' ' || content_type.back() == '\t'))
    content_type.remove_suffix(1);
  return common::ascii_lowered(content_type);
}

// A random version-4 UUID.
std::string new_session_id() {
  std::array<unsigned char, 16> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  // Sets the high nibble of byte 6 to 4 (the version) and the top two bits of byte 8 to binary 10
  // (the variant), so the other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

McpHttpResponse event_stream_response(const std::shared_ptr<EventStream>& stream) {
  McpHttpResponse response;
  response.status = 200;
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // The response has no body text; the stream's reader is sent as its events instead.
  response.events = stream->reader();
  return response;
}

// The id of the request that a cancellation notification names.
std::optional<json::Value> cancelled_request(const Message& message) {
  const auto* note = std::get_if<Notification>(&message);
  // Only a notification with object params can name a request; the requestId value is returned as
  // it is, of any JSON type.
  if (!note || note->method != "notifications/cancelled" || !note->params.is_object()) return std::nullopt;
  const auto id = note->params.find("requestId");
  if (id == note->params.end()) return std::nullopt;
  return *id;
}

// The standalone streams each owner has open.
struct OpenStreams {
  std::mutex mutex;
  // Counts of standalone streams per owner. These are kept apart from the session table under
  // their own mutex, and shared by pointer so that readers outliving the service can still give
  // their places back.
  std::unordered_map<std::string, std::size_t, common::KeyedHash, std::equal_to<>> by_owner;

  // A place for one more of `owner`'s, below `most`.
  bool take(const std::string& owner, std::size_t most) {
    std::lock_guard lock(mutex);
    // operator[] creates a zero count for a new owner. When `most` is 0 that entry is erased again
    // so a refused owner leaves nothing behind; with `most` 64, the 65th take returns false and
    // the count stays 64.
    auto& open = by_owner[owner];
    if (open >= most) {
      if (open == 0) by_owner.erase(owner);
      return false;
    }
    ++open;
    return true;
  }
  void give_back(const std::string& owner) noexcept {
    std::lock_guard lock(mutex);
    const auto it = by_owner.find(owner);
    // Each successful take must be matched by exactly one give_back. An unknown owner is ignored,
    // and an entry goes when its count reaches zero.
    if (it != by_owner.end() && --it->second == 0) by_owner.erase(it);
  }
};

// A standalone stream's reader: its owner's place goes back when it goes.
class CountedEvents final : public EventSource {
 public:
  CountedEvents(std::unique_ptr<EventSource> events, std::shared_ptr<OpenStreams> open, std::string owner)
      : events_(std::move(events)), open_(std::move(open)), owner_(std::move(owner)) {}
  // The place goes back whenever the reader is destroyed, however the stream ended.
  ~CountedEvents() override { open_->give_back(owner_); }
  CountedEvents(const CountedEvents&) = delete;
  CountedEvents& operator=(const CountedEvents&) = delete;
  asio::awaitable<std::optional<EventPiece>> next() override { return events_->next(); }

 private:
  std::unique_ptr<EventSource> events_;
  std::shared_ptr<OpenStreams> open_;
  std::string owner_;
};

McpHttpResponse session_not_found() { return McpHttpResponse::text(404, "Not Found: Session not found"); }

McpHttpResponse session_id_required() { return McpHttpResponse::text(400, "Bad Request: Session ID is required"); }

}  // namespace

// Scans in order, so the first matching header wins.
std::optional<std::string_view> McpHttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equal_ignoring_ascii_case(key, name)) return std::string_view(value);
  return std::nullopt;
}

McpHttpResponse McpHttpResponse::text(unsigned status, std::string body) {
  McpHttpResponse response;
  response.status = status;
  response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  response.body = std::move(body);
  return response;
}

// Shared by the table, the session's run_session coroutine and its end handler, so it can outlive
// its removal from the table.
struct SessionEntry {
  std::string id;
  std::string owner;  // the opener; requests of anyone else find no session
  std::shared_ptr<StreamableHttpConnection> connection;
  std::shared_ptr<Session> session;
  std::chrono::steady_clock::time_point last_active;  // guarded by the table's mutex
};

struct StreamableHttpService::State {
  using Sessions = std::unordered_map<std::string, std::shared_ptr<SessionEntry>, common::KeyedHash, std::equal_to<>>;

  StreamableHttpConfig config;
  SessionFactory factory;
  asio::any_io_executor io;
  asio::any_io_executor blocking;
  // The idle timer; it is only touched on its strand.
  std::shared_ptr<asio::steady_timer> reaper;
  std::shared_ptr<common::WorkLane> lane;

  mutable std::mutex mutex;
  Sessions sessions;
  // Sessions per owner. insert_locked and erase_locked keep it equal to the entries of each owner
  // in `sessions`.
  std::unordered_map<std::string, std::size_t, common::KeyedHash, std::equal_to<>> open_by_owner;
  // Set by close_all; checked under the lock before any insert, so no session joins once shutdown
  // has begun.
  bool closing = false;
  std::shared_ptr<OpenStreams> streams = std::make_shared<OpenStreams>();

  StreamTiming timing() const { return StreamTiming{config.keep_alive, config.retry, config.answer_opening}; }

  // Under the lock.
  void insert_locked(std::shared_ptr<SessionEntry> entry) {
    ++open_by_owner[entry->owner];
    // The id is copied out before `entry` is moved into the map.
    const std::string id = entry->id;
    sessions.emplace(id, std::move(entry));
  }

  // Under the lock.
  bool at_cap_locked(const std::string& owner) const {
    const auto open = open_by_owner.find(owner);
    // An owner missing from the map has no sessions and is never at the cap.
    return open != open_by_owner.end() && open->second >= config.max_sessions_per_user;
  }

  // A live session whose inbox is full: it may take the message a moment later.
  McpHttpResponse session_busy() const {
    auto refused = McpHttpResponse::text(
        503, "Service Unavailable: the session is busy: too many of its messages are waiting; try again shortly");
    refused.headers.emplace_back("Retry-After", std::to_string(config.inbox_retry_after.count()));
    return refused;
  }

  McpHttpResponse refused_input(StreamableHttpConnection::Refusal refusal) const {
    // Full means the session is alive and may take the message later (503); closed is answered as
    // if the session were gone (404).
    if (refusal == StreamableHttpConnection::Refusal::full) return session_busy();
    return session_not_found();
  }

  McpHttpResponse too_many_streams() const {
    return too_many(config.max_streams_per_user, "open event streams", config.stream_retry_after.count());
  }

  McpHttpResponse too_many_sessions() const {
    return too_many(config.max_sessions_per_user, "open sessions", config.session_retry_after.count());
  }

  // 429 for a user at its limit of `what`.
  static McpHttpResponse too_many(std::size_t limit, std::string_view what, long long retry_after_seconds) {
    auto refused = McpHttpResponse::text(
        429, "Too Many Requests: the limit of " + std::to_string(limit) + " " + std::string(what) + " per user is reached");
    refused.headers.emplace_back("Retry-After", std::to_string(retry_after_seconds));
    return refused;
  }

  // Under the lock; `it` moves to the next session.
  std::shared_ptr<SessionEntry> erase_locked(Sessions::iterator& it) {
    // The entry is handed back so the caller can close its connection after releasing the lock.
    auto entry = std::move(it->second);
    if (auto count = open_by_owner.find(entry->owner); count != open_by_owner.end() && --count->second == 0)
      open_by_owner.erase(count);
    it = sessions.erase(it);
    return entry;
  }

  std::shared_ptr<SessionEntry> find(std::string_view id, std::string_view owner) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(std::string(id));
    // Another owner's session gives nullptr, just like an unknown id, so both get the same 404. A
    // found session has its idle clock reset.
    if (it == sessions.end() || it->second->owner != owner) return nullptr;
    it->second->last_active = config.clock();
    return it->second;
  }

  std::shared_ptr<SessionEntry> take(std::string_view id, std::string_view owner) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(std::string(id));
    if (it == sessions.end() || it->second->owner != owner) return nullptr;
    // No refresh here: the entry leaves the table.
    return erase_locked(it);
  }

  void remove(const std::shared_ptr<SessionEntry>& entry) {
    std::lock_guard lock(mutex);
    // Matches by pointer as well as id, so a late end handler removes only its own entry and never
    // one stored under that id afterwards.
    if (auto it = sessions.find(entry->id); it != sessions.end() && it->second == entry) erase_locked(it);
  }

  // Sessions that nobody has used for the idle time and that wait for no answer,
  // taken out of the table.
  std::vector<std::shared_ptr<SessionEntry>> take_idle() {
    // E.g. with idle_timeout 3600 s, a session last used 3601 s ago is past the cutoff, but it
    // stays while a request's stream still waits for its answer.
    const auto cutoff = config.clock() - config.idle_timeout;
    std::vector<std::shared_ptr<SessionEntry>> idle;
    std::lock_guard lock(mutex);
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->second->last_active < cutoff && !it->second->connection->answering())
        idle.push_back(erase_locked(it));
      else
        ++it;
    }
    return idle;
  }

  // The refusal of a request by its headers alone, before its body is looked at.
  std::optional<McpHttpResponse> check_headers(const McpHttpRequest& request) const {
    // Host and Origin are checked for every method; the later checks apply to POST only, and GET
    // checks its own Accept in handle.
    if (auto refused = check_host(config.allowed_hosts, request.header("Host"), request.authority))
      return McpHttpResponse::text(refused->status, std::move(refused->text));
    if (auto refused = check_origin(config.allowed_origins, request.header("Origin")))
      return McpHttpResponse::text(refused->status, std::move(refused->text));
    if (request.method != "POST") return std::nullopt;
    const auto accept = request.header("Accept").value_or("");
    if (!contains_ignoring_case(accept, "application/json") || !contains_ignoring_case(accept, "text/event-stream"))
      return McpHttpResponse::text(406, "Not Acceptable: Client must accept both application/json and text/event-stream");
    if (media_type(request.header("Content-Type").value_or("")) != "application/json")
      return McpHttpResponse::text(415, "Unsupported Media Type: Content-Type must be application/json");
    return std::nullopt;
  }

  void stop_reaper() {
    // The cancel is posted to the timer's strand, where alone it is touched. The lambda holds the
    // timer by shared_ptr, so it stays valid after State is gone.
    if (reaper) asio::post(reaper->get_executor(), [timer = reaper] { timer->cancel(); });
  }

  // A protocol version header that names no version we speak (the session's own
  // negotiated version included) is refused.
  std::optional<McpHttpResponse> check_version(const McpHttpRequest& request, const SessionEntry& entry) const {
    auto version = request.header(kVersionHeader);
    // A request without the header is accepted.
    if (!version) return std::nullopt;
    if (std::find(kKnownVersions.begin(), kKnownVersions.end(), *version) != kKnownVersions.end())
      return std::nullopt;
    if (entry.session->negotiated(*version)) return std::nullopt;
    return McpHttpResponse::text(400, "Bad Request: Unsupported MCP-Protocol-Version: " + std::string(*version));
  }
};

namespace {

// Runs one session until its input ends; `on_end` takes it out of the table.
asio::awaitable<void> run_session(std::shared_ptr<SessionEntry> entry, std::function<void()> on_end) {
  // The handshake must succeed before serve runs. Failures and exceptions are only logged, so
  // control always reaches the close and on_end below.
  try {
    auto handshake = co_await entry->session->handshake();
    if (handshake) co_await entry->session->serve();
    else QN_DEBUG(kTarget, "session ended during its handshake", {"error", handshake.error().full_text()});
  } catch (const std::exception& e) {
    QN_DEBUG(kTarget, "session failed", {"error", e.what()});
  }
  // The connection closes before on_end takes the entry out of the table.
  entry->connection->close();
  on_end();
}

// Reaps idle sessions every `interval` until the timer is cancelled or the service
// has gone.
asio::awaitable<void> reap_periodically(std::weak_ptr<StreamableHttpService> weak,
                                        std::shared_ptr<asio::steady_timer> timer,
                                        std::chrono::milliseconds interval) {
  while (true) {
    timer->expires_after(interval);
    // Cancellation makes the wait end with an error, which stops the loop.
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Only a weak reference is held, so the timer never keeps the service alive; once it is gone
    // the loop ends.
    auto self = weak.lock();
    if (!self) co_return;
    self->reap_idle();
  }
}

}  // namespace

std::shared_ptr<StreamableHttpService> StreamableHttpService::create(StreamableHttpConfig config,
                                                                     SessionFactory factory,
                                                                     asio::any_io_executor io,
                                                                     asio::any_io_executor blocking,
                                                                     std::shared_ptr<common::WorkLane> lane) {
  auto state = std::make_unique<State>();
  state->config = std::move(config);
  state->factory = std::move(factory);
  state->io = std::move(io);
  state->blocking = std::move(blocking);
  state->lane = std::move(lane);
  // The reaper timer and its coroutine share one strand, so reap_idle calls never overlap each
  // other.
  auto strand = asio::make_strand(state->io);
  state->reaper = std::make_shared<asio::steady_timer>(strand);
  const auto interval = state->config.reap_interval;
  auto timer = state->reaper;
  auto service = std::make_shared<StreamableHttpService>(std::move(state));
  // `service` converts to the weak_ptr parameter here; the loop's first wait starts at once.
  asio::co_spawn(strand, reap_periodically(service, std::move(timer), interval), asio::detached);
  return service;
}

StreamableHttpService::StreamableHttpService(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Only the reaper stops here; sessions still in the table are not closed.
StreamableHttpService::~StreamableHttpService() { state_->stop_reaper(); }

const StreamableHttpConfig& StreamableHttpService::config() const { return state_->config; }

std::size_t StreamableHttpService::session_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions.size();
}

std::size_t StreamableHttpService::reap_idle() {
  auto idle = state_->take_idle();
  // Connections close outside the lock, after take_idle has released it.
  for (auto& entry : idle) {
    entry->connection->close();
    QN_DEBUG(kTarget, "idle session ended", {"session", session_fingerprint(entry->id)});
  }
  return idle.size();
}

void StreamableHttpService::close_all() {
  State::Sessions sessions;
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    // The table is moved out so the sessions can be closed without the lock. The moved-from map is
    // cleared because its state after the move is unspecified.
    sessions = std::move(state_->sessions);
    state_->sessions.clear();
    state_->open_by_owner.clear();
  }
  state_->stop_reaper();
  // close_input, not close, so answers to requests in flight still go out.
  for (auto& [id, entry] : sessions) entry->connection->close_input();
}

asio::awaitable<McpHttpResponse> StreamableHttpService::serve(McpHttpRequest request) {
  // Decoding runs only for a POST whose headers pass, so a refused request costs no decode; handle
  // checks the headers again anyway.
  if (request.mapped_owner && request.method == "POST" && !request.decoded && !state_->check_headers(request)) {
    // The message keeps what it shares of the mapping; the rest of it goes here.
    request.decoded = co_await common::call_on(state_->blocking, [&request] {
      auto message = decode_shared(request.mapped_body, json::SharedSource{.owner = request.mapped_owner});
      // The mapping is released on the blocking executor; the decoded message keeps whatever it
      // shares with it.
      request.mapped_owner.reset();
      request.mapped_body = {};
      return message;
    });
  }
  // Bodies of 64 KiB or less are decoded inline by handle instead.
  if (request.method == "POST" && request.body.size() > kInlineDecodeBytes && !request.decoded &&
      !state_->check_headers(request)) {
    // The decoded message holds all that is needed: the text goes where it was read.
    request.decoded =
        co_await common::call_on(state_->blocking, [&text = request.body] { return decode_and_release(text); });
  }
  co_return handle(std::move(request));
}

McpHttpResponse StreamableHttpService::handle(McpHttpRequest request) {
  State& state = *state_;
  if (auto refused = state.check_headers(request)) return std::move(*refused);

  // The loop that carries the request reads the event stream of its answer.
  const asio::any_io_executor reader_loop = request.loop ? request.loop : state.io;

  if (request.method == "POST") {
    // A body already decoded wins, then a mapped body, then the inline text.
    auto message = request.decoded       ? std::move(*request.decoded)
                   : request.mapped_owner ? decode(request.mapped_body)
                                          : decode(request.body);
    if (!message) {
      McpHttpResponse response;
      response.status = 400;
      response.headers = {{"Content-Type", "application/json"}};
      // The error reply carries whatever request id the decoder managed to read.
      response.body = json::to_compact(error_message(message.error().id, message.error().error));
      return response;
    }
    // The session takes the message decoded; what the transport needs of it is read first.
    const auto* call = std::get_if<Request>(&*message);
    // The id and method are read out before the message is moved into `incoming`.
    const std::optional<json::Value> call_id = call ? std::optional(call->id) : std::nullopt;
    const bool initialize = call && call->method == "initialize";
    const std::optional<json::Value> cancelled = cancelled_request(*message);
    Incoming incoming{{}, request.auth, std::make_unique<Message>(std::move(*message))};

    const auto session_id = request.header(kSessionHeader);
    if (!session_id) {
      // Without a session header, only initialize is accepted.
      if (!initialize) return session_id_required();
      // A new session.
      reap_idle();
      {
        std::lock_guard lock(state.mutex);
        // An early check before the session is built; it runs again under the second lock, since
        // another request may insert while this one is unlocked.
        if (state.at_cap_locked(request.owner)) return state.too_many_sessions();
      }
      auto entry = std::make_shared<SessionEntry>();
      entry->id = new_session_id();
      entry->owner = request.owner;
      const asio::any_io_executor& home = reader_loop;  // the session lives on the loop that opened it
      entry->connection = std::make_shared<StreamableHttpConnection>(home, state.timing());
      // The factory is called once per session, so no two sessions share request handling.
      entry->session = Session::create(state.factory(), entry->connection, state.lane, state.blocking);
      entry->last_active = state.config.clock();
      {
        std::lock_guard lock(state.mutex);
        if (state.closing) return McpHttpResponse::text(503, "Service Unavailable: the server is shutting down");
        if (state.at_cap_locked(entry->owner)) return state.too_many_sessions();
        state.insert_locked(entry);
      }
      // call_id is set here, since initialize is always a request. The session is already in the
      // table, so it counts against the cap even if this submission is refused below.
      auto submitted = entry->connection->submit_request(*call_id, std::move(incoming), reader_loop);
      std::weak_ptr<StreamableHttpService> weak = weak_from_this();
      asio::co_spawn(home,
                     run_session(entry, [weak, entry] {
                       // Holds the service weakly so a running session never keeps it alive, and
                       // holds the entry strongly so remove can compare pointers.
                       if (auto self = weak.lock()) self->state_->remove(entry);
                     }),
                     asio::detached);
      QN_DEBUG(kTarget, "session started", {"session", session_fingerprint(entry->id)});
      if (!submitted) return state.refused_input(submitted.error());
      auto response = event_stream_response(*submitted);
      // The session id is sent to the client only on this response.
      response.headers.emplace_back(kSessionHeader, entry->id);
      return response;
    }

    // A successful find resets the session's idle clock.
    auto entry = state.find(*session_id, request.owner);
    if (!entry) return session_not_found();
    if (auto refused = state.check_version(request, *entry)) return std::move(*refused);
    if (call_id) {
      auto submitted = entry->connection->submit_request(*call_id, std::move(incoming), reader_loop);
      if (!submitted) return state.refused_input(submitted.error());
      return event_stream_response(*submitted);
    }
    // Notifications and responses get 202 with no body once the session takes them.
    if (auto submitted = entry->connection->submit(std::move(incoming)); !submitted)
      return state.refused_input(submitted.error());
    // A cancelled request gets no answer: its stream ends now.
    if (cancelled) entry->connection->end_request_stream(*cancelled);
    McpHttpResponse accepted;
    accepted.status = 202;
    return accepted;
  }

  if (request.method == "GET") {
    if (!contains_ignoring_case(request.header("Accept").value_or(""), "text/event-stream"))
      return McpHttpResponse::text(406, "Not Acceptable: Client must accept text/event-stream");
    const auto session_id = request.header(kSessionHeader);
    if (!session_id) return session_id_required();
    auto entry = state.find(*session_id, request.owner);
    if (!entry) return session_not_found();
    if (auto refused = state.check_version(request, *entry)) return std::move(*refused);
    // The place is taken before the stream opens. If opening fails it is given back at once;
    // otherwise the CountedEvents wrapper gives it back when its reader is destroyed.
    if (!state.streams->take(request.owner, state.config.max_streams_per_user)) return state.too_many_streams();
    auto stream = entry->connection->open_standalone_stream(reader_loop);
    // An empty stream means the session cannot open one, which is answered as a missing session.
    if (!stream) {
      state.streams->give_back(request.owner);
      return session_not_found();
    }
    auto response = event_stream_response(stream);
    response.events = std::make_unique<CountedEvents>(std::move(response.events), state.streams, request.owner);
    response.standalone = true;
    return response;
  }

  if (request.method == "DELETE") {
    const auto session_id = request.header(kSessionHeader);
    if (!session_id) return session_id_required();
    // The entry leaves the table before its connection closes, so later requests for this id get
    // 404.
    auto entry = state.take(*session_id, request.owner);
    if (!entry) return session_not_found();
    entry->connection->close();
    QN_DEBUG(kTarget, "session deleted", {"session", session_fingerprint(entry->id)});
    McpHttpResponse done;
    done.status = 200;
    return done;
  }

  // Any other method is refused, with Allow naming the three that are served.
  auto refused = McpHttpResponse::text(405, "Method Not Allowed");
  refused.headers.emplace_back("Allow", "GET, POST, DELETE");
  return refused;
}

}  // namespace quorlan_mcp::mcp
