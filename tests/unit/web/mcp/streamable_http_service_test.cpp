/*
 * Drives StreamableHttpService without a network. Each test builds McpHttpRequest values, calls
 * handle() or serve(), and reads the answer's event stream on a two-thread io_context. A
 * fixture-made RequestHandler per session answers initialize, whoami and tools/call from its
 * session number and the request's AuthInfo. tools/call first passes a Gate on the blocking pool
 * so a test can hold a call in flight, and sleep waits on a one-hour timer until cancelled. Tests
 * cover session rules, per-owner caps, idle reaping with an injected clock, cancellation, inbox
 * overflow and the shared WorkLane that tool calls go through.
 */
#include "mcp/streamable_http_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/call_on.hpp"
#include "support/gate.hpp"

namespace quorlan_mcp::mcp {
namespace {

using namespace std::chrono_literals;

using quorlan_test::Gate;

// The pieces of a stream's body up to its end; none may follow one that says it is
// the last (a stream that ends after its reader took everything ends with nothing).
asio::awaitable<std::vector<std::string>> read_all(std::unique_ptr<EventSource> body) {
  std::vector<std::string> pieces;
  // ended records that the last piece came; any further piece fails the EXPECT, and next()
  // returning nullopt ends the loop.
  bool ended = false;
  while (auto piece = co_await body->next()) {
    EXPECT_FALSE(ended) << "a piece after the last one";
    ended = piece->last;
    pieces.emplace_back(piece->unsent());
  }
  co_return pieces;
}

// Stops after count pieces without waiting for the end, for streams that stay open such as the
// standalone one.
asio::awaitable<std::vector<std::string>> read_some(std::unique_ptr<EventSource> body, std::size_t count) {
  std::vector<std::string> pieces;
  while (pieces.size() < count) {
    auto piece = co_await body->next();
    if (!piece) break;
    pieces.emplace_back(piece->unsent());
  }
  co_return pieces;
}

// The JSON messages of the "message" events in a stream's pieces (a piece may hold
// several events).
std::vector<json::Value> messages(const std::vector<std::string>& pieces) {
  std::vector<json::Value> out;
  std::string text;
  // Pieces are joined first because an event may be split across them.
  for (const auto& piece : pieces) text += piece;
  for (std::size_t at = 0; (at = text.find("event: message\ndata: ", at)) != std::string::npos;) {
    // 21 is the length of "event: message\ndata: ". The data line up to its newline is parsed, and
    // lines that don't parse are skipped.
    at += 21;
    auto parsed = json::parse(text.substr(at, text.find('\n', at) - at));
    if (parsed) out.push_back(*parsed);
  }
  return out;
}

class StreamableHttpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads run io_, so a session's work can go on while another handler runs; work_ keeps
    // run() from returning while idle.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    make_service(StreamableHttpConfig{});
  }
  void TearDown() override {
    // The gate opens first so calls held on the blocking pool can finish. close_all ends the
    // sessions before the guard is dropped and io_ stopped. Clearing threads_ joins the jthreads,
    // and blocking_ is joined last.
    gate_.release();
    service_->close_all();
    work_.reset();
    io_.stop();
    threads_.clear();
    blocking_.join();
  }

  // allowed_hosts and allowed_origins are overwritten whatever config brings, so tests vary only
  // the other settings. The factory runs once per new session and numbers it, which lets each
  // answer show which session served it.
  void make_service(StreamableHttpConfig config) {
    config.allowed_hosts = {"localhost", "127.0.0.1", "::1"};
    config.allowed_origins = {"http://localhost:3000"};
    service_ = StreamableHttpService::create(
        std::move(config),
        [this]() -> RequestHandler {
          const int number = ++sessions_made_;
          return [this, number](std::string_view method, const json::Value&, const mcp::CallContext& context) {
            return answer(number, method, context);
          };
        },
        io_.get_executor(), blocking_.get_executor(), lane_);
  }

  // Session `number`'s answer; a tool call waits at the gate on the blocking pool,
  // "sleep" until it is cancelled.
  asio::awaitable<mcp::McpResult<json::Value>> answer(int number, std::string_view method,
                                                      const mcp::CallContext& context) {
    if (method == "initialize") co_return json::Value{{"protocolVersion", "2025-11-25"}};
    if (method == "sleep") {
      ++sleeping_;
      // The timer runs on the call's own executor; a cancelled call ends its wait with
      // operation_aborted, which sleeps_cancelled_ counts.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) ++sleeps_cancelled_;
      co_return json::Value::object();
    }
    if (method == "tools/call") {
      // call_on runs the lambda on the blocking pool, where gate_.pass() holds the call until the
      // test releases gate_.
      co_await common::call_on(blocking_.get_executor(), [this] {
        gate_.pass();
        return 0;
      });
    }
    // tools/call falls through here after the gate, so both methods report the session number and
    // the caller's user id, or null with no auth.
    if (method == "whoami" || method == "tools/call") {
      json::Value who = {{"session", number}, {"user", nullptr}};
      if (context.auth) who["user"] = context.auth->user_id;
      co_return who;
    }
    // Any other method is a method-not-found error, which the tests see as code -32601.
    co_return std::unexpected(mcp::McpError::method_not_found(std::string(method)));
  }

  // Every request passes the Host, Accept and Content-Type checks and carries an AuthInfo for
  // user, 7 by default. The session header is lower case, so the service must match names without
  // case. owner keeps its default.
  static McpHttpRequest request(std::string method, std::string body = {}, std::optional<std::string> session = {},
                                std::int64_t user = 7) {
    McpHttpRequest r;
    r.method = std::move(method);
    r.headers = {{"Host", "localhost:3000"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
    if (session) r.headers.emplace_back("mcp-session-id", *session);
    r.body = std::move(body);
    r.auth = std::make_shared<const mcp::AuthInfo>(mcp::AuthInfo{.user_id = user, .client_id = "client-1", .scope = std::nullopt});
    return r;
  }

  // A request with no params; call(5, "whoami") gives {"jsonrpc":"2.0","id":5,"method":"whoami"}.
  static std::string call(int id, std::string_view method) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + R"("})";
  }

  // Reads on io_ and gives up after 5 s, recording a failure instead of hanging on a stream that
  // never ends.
  std::vector<std::string> drain(std::unique_ptr<EventSource> body) {
    auto future = asio::co_spawn(io_, read_all(std::move(body)), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "event stream did not end";
      return {};
    }
    return future.get();
  }

  // Starts a session through initialize and the initialized notification.
  std::string initialize(std::int64_t user = 7) {
    // The session id comes from the initialize answer's header. The initialized notification is
    // then sent with that id and is expected to get 202 before the session is used.
    auto response = service_->handle(request(
        "POST", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", {},
        user));
    EXPECT_EQ(response.status, 200u);
    std::string id;
    for (const auto& [name, value] : response.headers)
      if (name == "Mcp-Session-Id") id = value;
    if (response.events) drain(std::move(response.events));
    auto initialized =
        service_->handle(request("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id, user));
    EXPECT_EQ(initialized.status, 202u);
    return id;
  }

  // Answers through serve(), which decodes large bodies on the blocking pool.
  McpHttpResponse serve(McpHttpRequest request) {
    auto future = asio::co_spawn(io_, service_->serve(std::move(request)), asio::use_future);
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "serve did not answer";
      // Status 0 marks the timeout, so the caller's status checks fail too.
      return McpHttpResponse::text(0, "");
    }
    return future.get();
  }

  // An initialize request of `owner`.
  static McpHttpRequest initialize_request(std::string owner) {
    auto r = request("POST", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    r.owner = std::move(owner);
    return r;
  }

  // Waits (a few seconds at most) until `done` holds; false if it never does.
  static bool eventually(const std::function<bool()>& done) {
    // Up to 20000 one-millisecond sleeps, then done() is tried once more.
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  asio::io_context io_;
  // Held in an optional so TearDown can drop it and let run() return once the work runs out.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::jthread> threads_;
  // ARequestReusingAnIdIsAnsweredOnItsOwnStream holds two tool calls at the gate at once, which
  // takes both threads.
  asio::thread_pool blocking_{2};
  // Passed to each service; tests replace it before make_service to cap the tool calls in flight
  // and queued.
  std::shared_ptr<common::WorkLane> lane_ = std::make_shared<common::WorkLane>();
  std::shared_ptr<StreamableHttpService> service_;
  // Atomic because the factory and handlers run on io_ threads while the test thread reads them.
  std::atomic<int> sessions_made_{0};
  std::atomic<int> sleeping_{0};
  std::atomic<int> sleeps_cancelled_{0};
  Gate gate_;
};

// First header with exactly this name; the comparison here is case-sensitive, so checks use the
// service's own spelling.
std::optional<std::string> header(const McpHttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers)
    if (key == name) return value;
  return std::nullopt;
}

// The session id must be a version-4 UUID in lower-case hex. The stream opens with the retry hint
// and holds one message, whose protocolVersion is the client's 2025-06-18, not the 2025-11-25 the
// handler returned.
TEST_F(StreamableHttpServiceTest, InitializeStartsASessionAndAnswersOnAnEventStream) {
  auto response = service_->handle(request(
      "POST", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(header(response, "Content-Type"), "text/event-stream");
  EXPECT_EQ(header(response, "Cache-Control"), "no-cache");
  const auto id = header(response, "Mcp-Session-Id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  ASSERT_TRUE(response.events);
  const auto pieces = drain(std::move(response.events));
  ASSERT_FALSE(pieces.empty());
  EXPECT_TRUE(pieces.front().starts_with("retry: 3000\n\n")) << pieces.front();
  const auto answers = messages(pieces);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 0);
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(service_->session_count(), 1u);
}

// The session was opened by user 7, yet each call reports the user of its own request, so AuthInfo
// is taken per request, not per session. Later answers carry no new session id.
TEST_F(StreamableHttpServiceTest, EachRequestCarriesItsOwnPrincipalToTheCall) {
  const auto session = initialize();
  for (std::int64_t user : {11, 12}) {
    auto response = service_->handle(request("POST", call(5, "whoami"), session, user));
    ASSERT_EQ(response.status, 200u);
    EXPECT_FALSE(header(response, "Mcp-Session-Id"));
    const auto answers = messages(drain(std::move(response.events)));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["id"], 5);
    EXPECT_EQ(answers[0]["result"]["user"], user);
  }
  // An error answer travels the same way.
  auto unknown = service_->handle(request("POST", call(6, "nope"), session));
  const auto answers = messages(drain(std::move(unknown.events)));
  ASSERT_EQ(answers.size(), 1u);
  // -32601 is the method-not-found code the handler's error becomes.
  EXPECT_EQ(answers[0]["error"]["code"], -32601);
}

// Two initializes call the factory twice, and each session answers with its own number.
TEST_F(StreamableHttpServiceTest, SessionsAreSeparate) {
  const auto first = initialize();
  const auto second = initialize();
  EXPECT_NE(first, second);
  EXPECT_EQ(sessions_made_.load(), 2);
  auto a = messages(drain(service_->handle(request("POST", call(1, "whoami"), first)).events));
  auto b = messages(drain(service_->handle(request("POST", call(1, "whoami"), second)).events));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0]["result"]["session"], b[0]["result"]["session"]);
}

// Host and Origin are checked before the session lookup, as the case with the session "gone"
// shows: it gets 403, not 404. Every refusal has a plain body and no event stream.
TEST_F(StreamableHttpServiceTest, RefusalsOfTheTransport) {
  const auto session = initialize();
  struct Case {
    const char* name;
    McpHttpRequest request;
    unsigned status;
    std::string body;
  };
  // without removes every header with that exact name and with appends one, so together they
  // replace a header.
  auto without = [](McpHttpRequest r, std::string_view name) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    return r;
  };
  auto with = [](McpHttpRequest r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  auto with_host = [&](std::string host) {
    auto r = without(request("POST", call(1, "whoami"), session), "Host");
    return with(std::move(r), "Host", std::move(host));
  };
  Case cases[] = {
      {"unknown session", request("POST", call(1, "whoami"), "no-such-session"), 404, "Not Found: Session not found"},
      {"request without session", request("POST", call(1, "whoami")), 400, "Bad Request: Session ID is required"},
      {"GET without session", request("GET"), 400, "Bad Request: Session ID is required"},
      {"DELETE of unknown session", request("DELETE", "", "gone"), 404, "Not Found: Session not found"},
      {"other method", request("PUT", "", session), 405, "Method Not Allowed"},
      {"host of another site", with_host("evil.example"), 403, "Forbidden: Host header is not allowed"},
      {"origin of another site", with(request("POST", call(1, "whoami"), session), "Origin", "https://evil.example"),
       403, "Forbidden: Origin header is not allowed"},
      {"host refused before the session is looked up",
       with(without(request("POST", call(1, "whoami"), "gone"), "Host"), "Host", "evil.example"), 403,
       "Forbidden: Host header is not allowed"},
      {"accepts only JSON",
       with(without(request("POST", call(1, "whoami"), session), "Accept"), "Accept", "application/json"), 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"GET accepting no event stream",
       with(without(request("GET", "", session), "Accept"), "Accept", "application/json"), 406,
       "Not Acceptable: Client must accept text/event-stream"},
      {"body not JSON by its type",
       with(without(request("POST", call(1, "whoami"), session), "Content-Type"), "Content-Type", "text/plain"), 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"unknown protocol version", with(request("POST", call(1, "whoami"), session), "MCP-Protocol-Version", "1999-01-01"),
       400, "Bad Request: Unsupported MCP-Protocol-Version: 1999-01-01"},
  };
  for (auto& c : cases) {
    auto response = service_->handle(c.request);
    EXPECT_EQ(response.status, c.status) << c.name;
    EXPECT_EQ(response.body, c.body) << c.name;
    EXPECT_FALSE(response.events) << c.name;
  }
  // The 405 also names the methods the endpoint takes.
  auto other = service_->handle(request("PUT", "", session));
  EXPECT_EQ(header(other, "Allow"), "GET, POST, DELETE");
}

// Header names in any case, an IPv6 Host with a port, Accept in either order with q-values,
// Content-Type in any case with a charset, an allowed Origin and a supported protocol version all
// pass.
TEST_F(StreamableHttpServiceTest, AcceptedForms) {
  const auto session = initialize();
  auto lenient = request("POST", call(2, "whoami"), session);
  lenient.headers = {{"host", "[::1]:9000"},
                     {"accept", "text/event-stream, application/json;q=0.9"},
                     {"content-type", "Application/JSON; charset=utf-8"},
                     {"origin", "http://localhost:3000"},
                     {"mcp-protocol-version", "2025-06-18"},
                     {"MCP-SESSION-ID", session}};
  auto response = service_->handle(lenient);
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(messages(drain(std::move(response.events))).size(), 1u);
}

// A body that isn't JSON is answered inline with status 400 and a JSON-RPC parse error (-32700),
// not on an event stream.
TEST_F(StreamableHttpServiceTest, MalformedMessageIsAJsonRpcErrorWith400) {
  const auto session = initialize();
  auto response = service_->handle(request("POST", "{not json", session));
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(header(response, "Content-Type"), "application/json");
  auto body = json::parse(response.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["error"]["code"], -32700);
}

// After DELETE both a POST and a second DELETE find no session, and the count drops to zero.
TEST_F(StreamableHttpServiceTest, DeleteEndsTheSession) {
  const auto session = initialize();
  auto deleted = service_->handle(request("DELETE", "", session));
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(service_->handle(request("POST", call(1, "whoami"), session)).status, 404u);
  EXPECT_EQ(service_->handle(request("DELETE", "", session)).status, 404u);
  EXPECT_EQ(service_->session_count(), 0u);
}

// A session opened with owner 7 answers 404 to every request from another owner, even an empty
// owner, exactly as if it did not exist. None of those requests ends it, and its opener can still
// notify, call and delete it.
TEST_F(StreamableHttpServiceTest, ASessionAnswersOnlyItsOpener) {
  const auto as = [](McpHttpRequest r, std::string owner) {
    r.owner = std::move(owner);
    return r;
  };
  auto opened = service_->handle(as(request("POST",
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"), "7"));
  ASSERT_EQ(opened.status, 200u);
  const auto session = header(opened, "Mcp-Session-Id");
  ASSERT_TRUE(session);
  drain(std::move(opened.events));

  McpHttpRequest stream = as(request("GET", "", *session), "8");
  // A GET needs only Host, an Accept of the event stream and the session id.
  stream.headers = {{"Host", "localhost:3000"}, {"Accept", "text/event-stream"}, {"mcp-session-id", *session}};
  const McpHttpRequest intruders[] = {
      as(request("POST", call(1, "whoami"), *session, 8), "8"),
      as(request("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", *session, 8), "8"),
      stream,
      as(request("DELETE", "", *session, 8), "8"),
      as(request("DELETE", "", *session, 8), ""),
  };
  for (const auto& intruder : intruders) {
    SCOPED_TRACE(intruder.method);
    auto refused = service_->handle(intruder);
    EXPECT_EQ(refused.status, 404u);
    EXPECT_EQ(refused.body, "Not Found: Session not found");
  }
  EXPECT_EQ(service_->session_count(), 1u);
  EXPECT_EQ(service_->handle(as(request("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", *session),
                                "7")).status,
            202u);
  auto own = service_->handle(as(request("POST", call(2, "whoami"), *session), "7"));
  ASSERT_EQ(own.status, 200u);
  const auto answers = messages(drain(std::move(own.events)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 2);
  EXPECT_EQ(service_->handle(as(request("DELETE", "", *session), "7")).status, 200u);
}

// keep_alive of 20 ms makes two keep-alive comments follow the retry hint quickly. A new GET
// replaces the open standalone stream: second, replaced at once by third, ends after its retry
// hint alone.
TEST_F(StreamableHttpServiceTest, StandaloneStreamKeepsAliveAndASecondOneReplacesIt) {
  service_->close_all();
  StreamableHttpConfig config;
  config.keep_alive = 20ms;
  make_service(config);
  const auto session = initialize();
  auto first = service_->handle(request("GET", "", session));
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(header(first, "Content-Type"), "text/event-stream");
  // read_some takes three pieces and stops, since this stream never ends by itself.
  auto opening = asio::co_spawn(io_, read_some(std::move(first.events), 3), asio::use_future);
  ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
  const auto pieces = opening.get();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "retry: 3000\n\n");
  EXPECT_EQ(pieces[1], ": keep-alive\n\n");
  EXPECT_EQ(pieces[2], ": keep-alive\n\n");

  auto second = service_->handle(request("GET", "", session));
  auto third = service_->handle(request("GET", "", session));
  auto ended = asio::co_spawn(io_, read_all(std::move(second.events)), asio::use_future);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), std::vector<std::string>{"retry: 3000\n\n"});
}

// The cancellation names request id 9 and gets 202. The held call's stream then ends with no
// message while the call still waits at the gate.
TEST_F(StreamableHttpServiceTest, CancelledRequestEndsItsStreamWithoutAnswer) {
  const auto session = initialize();
  auto slow = service_->handle(request("POST", call(9, "tools/call"), session));
  ASSERT_EQ(slow.status, 200u);
  ASSERT_TRUE(gate_.wait_entered(1));
  auto cancel = service_->handle(request(
      "POST", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9}})", session));
  EXPECT_EQ(cancel.status, 202u);
  EXPECT_TRUE(messages(drain(std::move(slow.events))).empty());
  // The held call is let go only after its stream has ended.
  gate_.release();
  // The session goes on.
  auto next = service_->handle(request("POST", call(10, "whoami"), session));
  EXPECT_EQ(messages(drain(std::move(next.events))).size(), 1u);
}

// A whoami answer is ready while the retry hint is still held, so the first next() returns one
// last piece holding both the hint and the message.
TEST_F(StreamableHttpServiceTest, AQuickAnswerLeavesWithTheOpeningOfItsStream) {
  const auto session = initialize();
  auto quick = service_->handle(request("POST", call(4, "whoami"), session));
  ASSERT_EQ(quick.status, 200u);
  auto piece = asio::co_spawn(io_, quick.events->next(), asio::use_future);
  ASSERT_EQ(piece.wait_for(5s), std::future_status::ready);
  const auto only = piece.get();
  ASSERT_TRUE(only);
  EXPECT_TRUE(only->last);
  EXPECT_TRUE(only->data.starts_with("retry: 3000\n\n")) << only->data;
  const auto answers = messages({only->data});
  ASSERT_EQ(answers.size(), 1u) << only->data;
  EXPECT_EQ(answers[0]["id"], 4);
}

// With answer_opening at 20 ms the retry hint leaves on its own while the call waits at the gate.
// The answer then comes as one last piece, and a further read returns nothing.
TEST_F(StreamableHttpServiceTest, AnAnswerComesInOnePieceWithTheEndOfItsStream) {
  service_->close_all();
  StreamableHttpConfig config;
  config.answer_opening = 20ms;  // the opening leaves alone while the call waits
  make_service(config);
  const auto session = initialize();
  auto slow = service_->handle(request("POST", call(8, "tools/call"), session));
  ASSERT_EQ(slow.status, 200u);
  auto source = std::move(slow.events);
  auto read_piece = [&] {
    auto future = asio::co_spawn(io_, source->next(), asio::use_future);
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
  };
  const auto opening = read_piece();
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening->data, "retry: 3000\n\n");
  EXPECT_FALSE(opening->last);
  ASSERT_TRUE(gate_.wait_entered(1));
  gate_.release();
  const auto answer = read_piece();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->last);
  const auto answers = messages({answer->data});
  ASSERT_EQ(answers.size(), 1u) << answer->data;
  EXPECT_EQ(answers[0]["id"], 8);
  EXPECT_FALSE(read_piece());
}

// close_all empties the session table at once and ends the standalone stream, but a call already
// running still sends its answer on its own stream once released.
TEST_F(StreamableHttpServiceTest, CloseAllLetsAnswersInFlightGoOut) {
  const auto session = initialize();
  auto slow = service_->handle(request("POST", call(3, "tools/call"), session));
  auto standalone = service_->handle(request("GET", "", session));
  ASSERT_TRUE(gate_.wait_entered(1));
  service_->close_all();
  EXPECT_EQ(service_->session_count(), 0u);
  EXPECT_EQ(service_->handle(request("POST", call(4, "whoami"), session)).status, 404u);
  drain(std::move(standalone.events));  // ends at once
  gate_.release();
  const auto answers = messages(drain(std::move(slow.events)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 3);
}

// With idle_timeout at 0 s the 5 ms pause makes the first session idle, and starting the second
// reaps it without any timer.
TEST_F(StreamableHttpServiceTest, IdleSessionsEndWhenANewOneStarts) {
  service_->close_all();
  StreamableHttpConfig config;
  config.idle_timeout = 0s;
  make_service(config);
  const auto idle = initialize();
  std::this_thread::sleep_for(5ms);
  const auto fresh = initialize();
  EXPECT_EQ(service_->handle(request("POST", call(1, "whoami"), idle)).status, 404u);
  EXPECT_EQ(service_->handle(request("POST", call(1, "whoami"), fresh)).status, 200u);
}

// The injected clock moves only through fetch_add, so each 61 s step passes the 60 s timeout. With
// max_sessions_per_user at 1, while sleep runs the owner's single place is taken and a further
// initialize gets 429. Both ways of giving up, the client dropping its stream and
// notifications/cancelled, cancel the call; the session then counts as idle again.
TEST_F(StreamableHttpServiceTest, ACallItsClientGaveUpOnLeavesItsSessionIdle) {
  service_->close_all();
  auto now = std::make_shared<std::atomic<std::chrono::seconds::rep>>(0);
  StreamableHttpConfig config;
  config.idle_timeout = 60s;
  config.reap_interval = 1h;  // reaped below through reap_idle() alone
  config.max_sessions_per_user = 1;
  // Replaces the service's time source; the time is the clock's epoch plus now seconds.
  config.clock = [now] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now->load()); };
  make_service(config);
  enum class Way { client_left, cancelled };
  const struct {
    const char* name;
    Way way;
  } cases[] = {{"client left its stream", Way::client_left}, {"notifications/cancelled", Way::cancelled}};
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = initialize();
    auto sleeper = service_->handle(request("POST", R"({"jsonrpc":"2.0","id":1,"method":"sleep"})", session));
    ASSERT_EQ(sleeper.status, 200u);
    ++calls;
    // sleeping_ counts sleeps over both cases, so the wait matches this round's call.
    ASSERT_TRUE(eventually([&] { return sleeping_ == calls; }));
    now->fetch_add(61);
    // Waiting for an answer, the session is not idle, and its owner is at the cap.
    EXPECT_EQ(service_->reap_idle(), 0u);
    EXPECT_EQ(service_->handle(initialize_request("")).status, 429u);

    if (c.way == Way::client_left)
      sleeper.events.reset();
    else
      EXPECT_EQ(service_->handle(request(
                                     "POST",
                                     R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                                     session))
                    .status,
                202u);
    ASSERT_TRUE(eventually([&] { return sleeps_cancelled_ == calls; }));
    // Nothing waits for an answer any more: the session is reaped once idle.
    now->fetch_add(61);
    EXPECT_EQ(service_->reap_idle(), 1u);
    EXPECT_EQ(service_->session_count(), 0u);
    EXPECT_EQ(service_->handle(request("POST", call(2, "whoami"), session)).status, 404u);
  }
}

// An answer goes to the stream of the request that asked, not to an earlier stream that used the
// same id, whether that stream was dropped or is still read.
TEST_F(StreamableHttpServiceTest, ARequestReusingAnIdIsAnsweredOnItsOwnStream) {
  const auto session = initialize();
  // The client leaves a call that is still running, then sends another with its id.
  auto left = service_->handle(request("POST", call(1, "tools/call"), session));
  ASSERT_TRUE(gate_.wait_entered(1));
  left.events.reset();
  const auto reused = messages(drain(service_->handle(request("POST", call(1, "nope"), session)).events));
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0]["id"], 1);
  EXPECT_EQ(reused[0]["error"]["code"], -32601);

  // Two requests with one id, both read: each answer goes to its own stream.
  auto running = service_->handle(request("POST", call(2, "tools/call"), session));
  ASSERT_TRUE(gate_.wait_entered(2));
  const auto quick = messages(drain(service_->handle(request("POST", call(2, "nope"), session)).events));
  ASSERT_EQ(quick.size(), 1u);
  EXPECT_EQ(quick[0]["error"]["code"], -32601);
  gate_.release();
  const auto slow = messages(drain(std::move(running.events)));
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["id"], 2);
  EXPECT_TRUE(slow[0].contains("result"));
}

// A request padded to exactly `values` JSON values: the message object, "2.0", the id,
// the method, the params object and the pad array make six.
std::string call_with_values(int id, std::size_t values) {
  std::string pad;
  // Adds values - 6 zeros: values 8 gives the pad "0,0".
  for (std::size_t i = 6; i < values; ++i) pad += i == 6 ? "0" : ",0";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"whoami","params":{"pad":[)" + pad + "]}}";
}

// Exactly kMaxMessageValues values are served, and one more is a 400 parse error with a null id,
// through either path. The ASSERT_GT makes sure each body is past kInlineDecodeBytes, so serve()
// really takes its large-body path.
TEST_F(StreamableHttpServiceTest, MessagesBeyondTheValueCapAreParseErrors) {
  const auto session = initialize();
  struct Case {
    std::size_t values;
    bool served;
  };
  const Case cases[] = {{kMaxMessageValues, true}, {kMaxMessageValues + 1, false}};
  int id = 0;
  // Bodies this large are decoded off the I/O threads by serve(); handle() decodes in place.
  for (const bool through_serve : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.values) + (through_serve ? " values through serve" : " values through handle"));
      auto r = request("POST", call_with_values(++id, c.values), session);
      ASSERT_GT(r.body.size(), StreamableHttpService::kInlineDecodeBytes);
      auto response = through_serve ? serve(std::move(r)) : service_->handle(std::move(r));
      if (c.served) {
        ASSERT_EQ(response.status, 200u);
        const auto answers = messages(drain(std::move(response.events)));
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0]["id"], id);
        EXPECT_TRUE(answers[0].contains("result"));
        continue;
      }
      EXPECT_EQ(response.status, 400u);
      EXPECT_EQ(header(response, "Content-Type"), "application/json");
      const auto error = json::parse(response.body).value();
      EXPECT_EQ(error["id"], nullptr);
      EXPECT_EQ(error["error"]["code"], kParseError);
      EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("Parse error: more than 100000 values"))
          << response.body;
    }
  }
  // A large body refused by its headers is answered without decoding it.
  auto unsupported = request("POST", call_with_values(++id, kMaxMessageValues + 1), session);
  // headers[2] is Content-Type in request()'s order.
  unsupported.headers[2].second = "text/plain";
  EXPECT_EQ(serve(std::move(unsupported)).status, 415u);
}

// The default cap is 1000 sessions per owner, and the 1001st initialize gets 429 with Retry-After
// 60 and a plain-text body. Deleting one session frees exactly one place: the next initialize
// succeeds and the one after is refused again.
TEST_F(StreamableHttpServiceTest, OpenSessionsPerUserAreCapped) {
  const std::size_t cap = StreamableHttpConfig{}.max_sessions_per_user;
  ASSERT_EQ(cap, 1000u);
  std::vector<std::string> opened;
  for (std::size_t i = 0; i < cap; ++i) {
    auto response = service_->handle(initialize_request("7"));
    ASSERT_EQ(response.status, 200u) << "session " << i;
    opened.push_back(header(response, "Mcp-Session-Id").value_or(""));
  }
  const auto refused = service_->handle(initialize_request("7"));
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Too Many Requests: the limit of 1000 open sessions per user is reached");
  EXPECT_EQ(header(refused, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(refused, "Retry-After"), "60");
  EXPECT_EQ(service_->session_count(), cap);

  // Another user is not held back.
  EXPECT_EQ(service_->handle(initialize_request("8")).status, 200u);

  // Ending a session frees its place, once.
  auto closing = request("DELETE", "", opened.front());
  closing.owner = "7";
  EXPECT_EQ(service_->handle(std::move(closing)).status, 200u);
  EXPECT_EQ(service_->handle(initialize_request("7")).status, 200u);
  EXPECT_EQ(service_->handle(initialize_request("7")).status, 429u);
}

// One owner's standalone streams are capped: beyond, 429 with Retry-After; a stream
// whose reader goes gives its place back, and another owner is not held back.
TEST_F(StreamableHttpServiceTest, OpenStreamsPerUserAreCapped) {
  service_->close_all();
  StreamableHttpConfig config;
  config.max_streams_per_user = 2;
  make_service(config);
  // Each stream gets its own session, since a second GET on one session replaces the first instead
  // of adding to the count.
  const auto open = [this](const std::string& owner) {
    auto started = service_->handle(initialize_request(owner));
    auto stream = request("GET", "", header(started, "Mcp-Session-Id").value_or(""));
    stream.owner = owner;
    return service_->handle(std::move(stream));
  };
  std::vector<std::unique_ptr<EventSource>> readers;
  for (int i = 0; i < 2; ++i) {
    auto stream = open("7");
    ASSERT_EQ(stream.status, 200u);
    EXPECT_TRUE(stream.standalone);
    readers.push_back(std::move(stream.events));
  }
  const auto refused = open("7");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, "Too Many Requests: the limit of 2 open event streams per user is reached");
  // Streams ask for a retry after 10 s, against 60 s for sessions.
  EXPECT_EQ(header(refused, "Retry-After"), "10");
  EXPECT_EQ(open("8").status, 200u);
  // Dropping a reader gives its place back at once, as the next open by owner 7 shows.
  readers.pop_back();
  EXPECT_EQ(open("7").status, 200u);
}

// Four sessions: quiet does nothing, listening holds a GET stream, waiting has a call held at the
// gate, and recent is used again at 50 s. The 1 ms reap interval lets the service's own timer do
// the reaping once the clock jumps.
TEST_F(StreamableHttpServiceTest, IdleSessionsAreReapedByTheTimer) {
  service_->close_all();
  auto now = std::make_shared<std::atomic<std::chrono::seconds::rep>>(0);
  StreamableHttpConfig config;
  config.idle_timeout = 60s;
  config.reap_interval = 1ms;
  config.clock = [now] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(now->load()); };
  make_service(config);

  const auto quiet = initialize();
  const auto listening = initialize();
  auto stream = service_->handle(request("GET", "", listening));
  ASSERT_EQ(stream.status, 200u);
  const auto waiting = initialize();
  auto slow = service_->handle(request("POST", call(3, "tools/call"), waiting));
  ASSERT_TRUE(gate_.wait_entered(1));
  const auto recent = initialize();
  EXPECT_EQ(service_->session_count(), 4u);

  now->store(50);
  auto touched = service_->handle(request("POST", call(4, "whoami"), recent));
  ASSERT_EQ(touched.status, 200u);
  drain(std::move(touched.events));
  EXPECT_EQ(service_->session_count(), 4u);  // nobody idle for a minute yet

  // No new session opens: the timer alone ends the quiet one and the one that only
  // holds its event stream open, whose stream ends with it.
  now->store(61);
  // Only quiet and listening go; waiting is busy and recent is 11 s idle.
  ASSERT_TRUE(eventually([&] { return service_->session_count() == 2; })) << service_->session_count();
  drain(std::move(stream.events));
  EXPECT_EQ(service_->handle(request("POST", call(5, "whoami"), quiet)).status, 404u);
  EXPECT_EQ(service_->handle(request("GET", "", listening)).status, 404u);

  // A session waiting for an answer stays; the one used 11 seconds ago too.
  gate_.release();
  const auto answers = messages(drain(std::move(slow.events)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 3);
  auto still = service_->handle(request("POST", call(6, "whoami"), recent));
  EXPECT_EQ(still.status, 200u);
  drain(std::move(still.events));
}

// Keeps every I/O thread of the fixture busy until it goes, so no session reads its inbox.
class IoHold {
 public:
  // Posts one handler per thread; each counts itself held and waits until released, so posting two
  // occupies both io_ threads.
  IoHold(asio::io_context& io, int threads) {
    for (int i = 0; i < threads; ++i)
      asio::post(io, [this] {
        std::unique_lock lock(mutex_);
        ++held_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return released_; });
      });
  }
  // Releasing in the destructor lets the handlers return even when a test stops early.
  ~IoHold() { release(); }
  bool wait_held(int threads) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return held_ >= threads; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// With both io_ threads held the session can't read its inbox. At least 1024 notifications get 202
// before one is refused; after that notifications and requests alike get 503 with Retry-After 1,
// and an unknown session is still 404.
TEST_F(StreamableHttpServiceTest, AFullInboxAnswers503AndTheSessionLivesOn) {
  const auto session = initialize();
  IoHold hold(io_, 2);
  ASSERT_TRUE(hold.wait_held(2));
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})";
  std::size_t accepted = 0;
  McpHttpResponse refused;
  for (std::size_t i = 0; i < 1100; ++i) {
    auto response = service_->handle(request("POST", note, session));
    if (response.status != 202u) {
      refused = std::move(response);
      break;
    }
    ++accepted;
  }
  EXPECT_GE(accepted, 1024u);
  const auto expect_busy = [](const McpHttpResponse& response) {
    EXPECT_EQ(response.status, 503u);
    EXPECT_EQ(response.body,
              "Service Unavailable: the session is busy: too many of its messages are waiting; try again shortly");
    EXPECT_EQ(header(response, "Retry-After"), "1");
    EXPECT_FALSE(response.events);
  };
  expect_busy(refused);
  expect_busy(service_->handle(request("POST", call(7, "whoami"), session)));
  // A session that does not exist is still not found.
  EXPECT_EQ(service_->handle(request("POST", note, "no-such-session")).status, 404u);

  // Once the session has read its inbox it takes requests again.
  hold.release();
  // Retried because the session reads its backlog only some time after the release.
  ASSERT_TRUE(eventually([&] {
    auto response = service_->handle(request("POST", call(8, "whoami"), session));
    if (response.status != 200u) return false;
    EXPECT_EQ(messages(drain(std::move(response.events))).size(), 1u);
    return true;
  }));
}

// The reaper timer must not keep io.run() going once the service is gone, whether close_all ran
// first or only the last reference was dropped. run() starts only after the reset, so any timer
// wait still pending would keep it running.
TEST(StreamableHttpServiceTimer, StopsWithTheService) {
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "closed" : "dropped");
    asio::io_context io;
    asio::thread_pool blocking(1);
    // The factory is never called, as no session is opened.
    auto service = StreamableHttpService::create(StreamableHttpConfig{}, [] { return RequestHandler{}; },
                                                 io.get_executor(), blocking.get_executor(),
                                                 std::make_shared<common::WorkLane>());
    if (close_first) service->close_all();
    service.reset();
    // With the timer gone nothing is left to do, so run() returns.
    auto ran = std::async(std::launch::async, [&io] { io.run(); });
    const bool returned = ran.wait_for(5s) == std::future_status::ready;
    EXPECT_TRUE(returned);
    // stop() lets run() return so the async future's thread can end even when the check fails.
    if (!returned) io.stop();
    blocking.join();
  }
}

// A lane with one place in flight and four queued: the first tool call holds the place at the gate
// and the second waits in the queue. Dropping the second stream takes its call out of the queue at
// once, and after release the gate was entered only once, so that call never ran.
TEST_F(StreamableHttpServiceTest, AQueuedToolCallWhoseClientLeftIsNeverRun) {
  service_->close_all();
  lane_ = std::make_shared<common::WorkLane>(common::WorkLane::Options{.max_in_flight = 1, .max_queued = 4});
  make_service(StreamableHttpConfig{});
  const auto session = initialize();
  auto first = service_->handle(request("POST", call(1, "tools/call"), session));
  ASSERT_TRUE(gate_.wait_entered(1));
  auto second = service_->handle(request("POST", call(2, "tools/call"), session));
  ASSERT_EQ(second.status, 200u);
  ASSERT_TRUE(eventually([&] { return lane_->queued() == 1; }));
  second.events.reset();  // its client goes before the call's turn
  ASSERT_TRUE(eventually([&] { return lane_->queued() == 0; }));  // it leaves the queue at once
  gate_.release();
  const auto answers = messages(drain(std::move(first.events)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["id"], 1);
  ASSERT_TRUE(eventually([&] { return lane_->running() + lane_->queued() == 0; }));
  EXPECT_EQ(gate_.entered(), 1);
}

// A lane with one place in flight and two queued places, shared by two owners. User 7 holds the
// place and one queued slot, so its next call is refused on its stream with -32603, while user 8's
// call still gets queued and is served after release.
TEST_F(StreamableHttpServiceTest, AnotherUsersToolCallIsQueuedAndServedWhileOneUserFillsTheLane) {
  service_->close_all();
  lane_ = std::make_shared<common::WorkLane>(common::WorkLane::Options{.max_in_flight = 1, .max_queued = 2});
  make_service(StreamableHttpConfig{});
  const auto mine = initialize(7);
  const auto theirs = initialize(8);
  std::vector<McpHttpResponse> held;
  held.push_back(service_->handle(request("POST", call(1, "tools/call"), mine, 7)));
  ASSERT_TRUE(gate_.wait_entered(1));
  held.push_back(service_->handle(request("POST", call(2, "tools/call"), mine, 7)));
  ASSERT_TRUE(eventually([&] { return lane_->queued() == 1; }));
  // The first user has the place and its half of the queue: its next call is refused.
  const auto refused = messages(drain(service_->handle(request("POST", call(4, "tools/call"), mine, 7)).events));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["error"]["code"], -32603);

  // The other user's call still gets in, and is served.
  auto other = service_->handle(request("POST", call(5, "tools/call"), theirs, 8));
  ASSERT_TRUE(eventually([&] { return lane_->queued() == 2; }));
  gate_.release();
  const auto answers = messages(drain(std::move(other.events)));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["user"], 8);
  // Draining user 7's held answers lets those calls finish before TearDown.
  for (auto& response : held) drain(std::move(response.events));
}

}  // namespace
}  // namespace quorlan_mcp::mcp
