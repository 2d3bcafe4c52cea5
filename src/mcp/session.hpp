#pragma once
// One MCP session over one connection: the initialize handshake, then every
// request as its own task (requests of a session run concurrently), notifications,
// and cancellation of requests in flight. Every request runs as a coroutine on a
// strand of the session's executor, bound to a cancellation signal of its own; a
// tool call first takes a place on the work lane of outbound calls, which bounds
// them, and waits on the tracker holding no thread. A request the client cancels or
// leaves is cancelled through its signal: whatever it awaits (the lane, a tracker
// transfer, a retry pause) ends at once, and it is not answered (an answer begun is
// written whole). A request that came with its own way back (a Reply) is answered
// through it, and closes it when it ends without an answer.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "common/work_lane.hpp"
#include "mcp/connection.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/peer_info.hpp"
#include "mcp/protocol_version.hpp"
#include "mcp/request_handler.hpp"

namespace quorlan_mcp::mcp {

// An answer or a message at least this large is written or read on the session's
// payload executor, when it has one, not on its event loop.
inline constexpr std::size_t kLargeMessageBytes = 256 * 1024;

// The error message of a tool call that finds the lane full.
inline constexpr std::string_view kLaneBusyMessage =
    "the server is busy: too many tracker calls are in flight; try again shortly";

// Where a session reads large messages and writes large answers (when the transport
// takes them framed).
struct PayloadWork {
  PayloadWork() = default;
  PayloadWork(asio::any_io_executor on) : executor(std::move(on)) {}  // implicit: the executor alone is usual

  asio::any_io_executor executor;  // the blocking pool; empty: in place, on the event loop
  // Called there with the size of a large message or answer before its buffer is made;
  // tests throw std::bad_alloc from it to stand for an allocation that fails.
  std::function<void(std::size_t bytes)> before_buffer;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A session whose requests `handler` answers; its tool calls are bounded by `lane`.
  // Every request gets one answer: when its answer cannot be written, the internal
  // error; a message that cannot be read gets its error, and serving goes on.
  static std::shared_ptr<Session> create(RequestHandler handler, std::shared_ptr<Connection> connection,
                                         std::shared_ptr<common::WorkLane> lane, PayloadWork payload_work = {});

  // Waits for the initialize request (answering pings that come first), answers it
  // and waits for the client's initialized notification. Input that ends first is
  // the error "connection closed: initialize request" (or "... initialize
  // notification"); another request in place of initialize fails too. A request
  // that comes after the answer but before the notification ends the handshake and
  // is the first one served.
  asio::awaitable<common::Status> handshake();

  // Serves until the input ends, then lets the requests in flight finish (those whose
  // answers nobody can receive any more are cancelled).
  asio::awaitable<void> serve();

  // What was kept of the first initialize request; none before it.
  std::optional<PeerInfo> peer_info() const;
  // True when the first initialize request negotiated `version`.
  bool negotiated(std::string_view version) const;

  const std::shared_ptr<Connection>& connection() const { return connection_; }

 private:
  struct Private {};

 public:
  Session(Private, RequestHandler handler, std::shared_ptr<Connection> connection,
          std::shared_ptr<common::WorkLane> lane, PayloadWork payload_work);
  ~Session();

 private:
  asio::awaitable<std::optional<Message>> decode_or_answer(Incoming& incoming);
  // The server's answer, an exception turned into an internal error.
  asio::awaitable<McpResult<json::Value>> handle(std::string_view method, json::Value params,
                                                 const CallContext& context) const;
  // Sends `message` back to the peer of `incoming`: through its reply when it has one.
  asio::awaitable<common::Status> reply_to(Incoming& incoming, const json::Value& message);
  asio::awaitable<common::Status> answer(Incoming& incoming, const json::Value& id,
                                         const McpResult<json::Value>& result);
  void record_peer_info(const json::Value& params);
  // The request's "_meta" is moved out of its params into the context.
  CallContext make_context(Request& request, std::shared_ptr<const AuthInfo> auth) const;

  struct InFlight;
  class InFlightEntry;
  // Starts the request's own coroutine on a strand of `executor`; its answer goes
  // through `reply` when there is one, taken only once the request's state is made.
  void start_request(const asio::any_io_executor& executor, Request request, std::shared_ptr<const AuthInfo> auth,
                     std::unique_ptr<Reply>&& reply);
  // Answers a request that could not start: out of memory.
  asio::awaitable<void> refuse(Incoming& incoming, const json::Value& id);
  // A tool call takes a lane place first (a full lane answers it with an error at
  // once; one cancelled or no longer wanted while it waited is dropped).
  static asio::awaitable<void> run_request(std::shared_ptr<Session> self, Request request, CallContext context,
                                           InFlightEntry entry);
  static asio::awaitable<void> serve_request(std::shared_ptr<Session> self, Request request, CallContext context,
                                             const InFlight& in_flight);
  // Sends the answer; when that fails short of the transport's end, the internal error.
  // `room`: the room in the payload budget the answer may hold until it is written.
  // `spooled`: the text of the answer's tool waits in a spool file (see AnswerRoom).
  asio::awaitable<void> send_answer(const InFlight& in_flight, McpResult<json::Value> result,
                                    common::MemoryBudget::Reservation room = {},
                                    std::optional<SpooledText> spooled = std::nullopt);
  // Sends a tool's result whose text waits in a spool file: written from the file
  // piece by piece, or, on a way back that takes values only, made whole first.
  asio::awaitable<void> send_spooled(const InFlight& in_flight, json::Value result, SpooledText text,
                                     common::MemoryBudget::Reservation room);
  asio::awaitable<void> send_message(const InFlight& in_flight, json::Value& message,
                                     common::MemoryBudget::Reservation room = {});
  // Sends a large answer written on the payload executor; false when the way back
  // takes answers only as values (nothing was sent).
  asio::awaitable<bool> send_large_answer(const InFlight& in_flight, json::Value& message,
                                          common::MemoryBudget::Reservation room);
  // Sends a message as a value, through the request's way back or the connection.
  asio::awaitable<void> send_value(const InFlight& in_flight, const json::Value& message);
  void on_notification(const Notification& notification);
  // Cancels every request in flight with this id (all of them when null) whose
  // answer nobody can receive any more (when `only_unwanted`).
  void cancel_requests(const json::Value* id, bool only_unwanted);
  asio::awaitable<void> drain();

  RequestHandler handler_;
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<common::WorkLane> lane_;
  PayloadWork payload_;

  mutable std::mutex mutex_;
  std::optional<PeerInfo> peer_info_;  // none until the first initialize
  std::multimap<std::string, std::shared_ptr<InFlight>> in_flight_;  // by compact request id
  struct Idle;
  std::unique_ptr<Idle> idle_;  // wakes drain() when the last request in flight ends; made by serve()

  // A request that arrived during the handshake, served first by serve().
  struct Pending {
    Request request;
    std::shared_ptr<const AuthInfo> auth;
    std::unique_ptr<Reply> reply;
  };
  std::optional<Pending> pending_;
};

}  // namespace quorlan_mcp::mcp
