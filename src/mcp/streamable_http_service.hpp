#pragma once
// The MCP streamable-HTTP service: the Host and Origin checks, then the session
// table. POST hands one JSON-RPC message to a session (initialize without a session
// starts one) and answers a request with an event stream carrying its answer, a
// notification or response with 202; GET opens the session's standalone event
// stream; DELETE ends the session. Sessions are named by the "Mcp-Session-Id"
// header; an unknown one, or one opened by another owner, gets 404, and a live one
// whose inbox is full 503 with Retry-After. One owner holds at most
// max_sessions_per_user sessions and max_streams_per_user standalone streams at once
// (beyond: 429 with Retry-After); idle sessions are reaped on a timer.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/call_context.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/message_limits.hpp"
#include "mcp/session.hpp"
#include "mcp/streamable_http_body.hpp"

namespace quorlan_mcp::mcp {

struct StreamableHttpConfig {
  std::vector<std::string> allowed_hosts;
  std::vector<std::string> allowed_origins;
  std::chrono::milliseconds keep_alive{15000};  // comment line on an idle event stream
  std::chrono::milliseconds retry{3000};        // reconnection hint opening every stream
  // How long an answer's stream holds its opening hint for the first events, so that a
  // quick answer leaves with its head in one write.
  std::chrono::milliseconds answer_opening{1000};
  // A session without requests in flight ends after this long without a request;
  // an open standalone stream does not keep it (the stream ends with it).
  std::chrono::seconds idle_timeout{3600};
  std::chrono::milliseconds reap_interval{60000};  // how often idle sessions are looked for
  std::size_t body_limit = kMaxMessageBytes;       // bytes of one POST body
  std::size_t max_sessions_per_user = 1000;        // open sessions of one owner
  std::chrono::seconds session_retry_after{60};    // told to an owner at the cap
  std::size_t max_streams_per_user = 64;           // open standalone streams of one owner
  std::chrono::seconds stream_retry_after{10};     // told to an owner at that cap
  std::chrono::seconds inbox_retry_after{1};       // told when a session's inbox is full
  // The clock of the idle time.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the service reads of one HTTP request.
struct McpHttpRequest {
  std::string method;
  std::string authority;  // of an absolute request target; empty otherwise
  HeaderList headers;
  std::string body;
  // Set: the body is `mapped_body` instead (a spooled body, mapped read-only), which
  // this keeps; its large tools/call arguments stay shared with it.
  std::shared_ptr<const void> mapped_owner;
  std::string_view mapped_body;
  std::shared_ptr<const AuthInfo> auth;  // the signed-in caller, carried into each call's context
  // Who sends the request (the authenticated user); a session answers only its opener.
  std::string owner;
  // The body already decoded (serve() decodes large ones off the I/O threads).
  std::optional<std::expected<Message, Rejected>> decoded;
  // The event loop of the connection that carries the request: a session it opens
  // runs there. Empty: the service's own executor.
  asio::any_io_executor loop;

  // The first header of that name (ASCII case ignored).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct McpHttpResponse {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  std::unique_ptr<EventSource> events;  // set: the body is this event stream
  bool standalone = false;              // it is a session's standalone stream (GET)

  static McpHttpResponse text(unsigned status, std::string body);
};

class StreamableHttpService : public std::enable_shared_from_this<StreamableHttpService> {
 public:
  // Gives each new session its own request handling (a Server of its own).
  using SessionFactory = std::function<RequestHandler()>;

  // Sessions run on the loop of the request that opened them (on `io` when it names
  // none), and so do their requests; tool calls hold a place on `lane`; the idle
  // timer runs on `io`; `blocking` decodes large bodies.
  static std::shared_ptr<StreamableHttpService> create(StreamableHttpConfig config, SessionFactory factory,
                                                       asio::any_io_executor io, asio::any_io_executor blocking,
                                                       std::shared_ptr<common::WorkLane> lane);

  // Answers one request (never blocks; the body has been read in full).
  McpHttpResponse handle(McpHttpRequest request);
  // As handle(), with a body larger than kInlineDecodeBytes decoded on the blocking
  // executor first.
  asio::awaitable<McpHttpResponse> serve(McpHttpRequest request);
  static constexpr std::size_t kInlineDecodeBytes = 64 * 1024;

  // Ends the sessions that had no request for the idle time and wait for no answer;
  // their standalone streams close. A timer calls it every reap interval. Returns how
  // many ended.
  std::size_t reap_idle();

  // Ends every session: their input ends and standalone streams close, answers in
  // flight still go out. Later requests find no session, and the idle timer stops.
  void close_all();

  std::size_t session_count() const;
  const StreamableHttpConfig& config() const;

  struct State;
  explicit StreamableHttpService(std::unique_ptr<State> state);
  ~StreamableHttpService();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorlan_mcp::mcp
