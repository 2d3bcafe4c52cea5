// The server and router over real sockets: routing, HEAD, CORS, the body limit,
// keep-alive, asynchronous routes behind their lane, the mounted streaming endpoint
// with its guard, the draining stop, request framing and the headers of every answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/call_on.hpp"
#include "common/log_setup.hpp"
#include "http_harness.hpp"
#include "web/http/extract.hpp"
#include "web/http/server.hpp"
#include "web/http/stream.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Caller {
  std::string name;
};

struct EntryForm {
  std::string entry;
  static constexpr auto form_fields = std::tuple{http::form_field("entry", &EntryForm::entry)};
};

// Answers with the method, path and caller it saw; "/mcp/stream" writes two pieces
// and then waits until `release` is set (which the server's stop does when
// `end_on_stop` is set).
class EchoEndpoint final : public http::StreamEndpoint {
 public:
  std::atomic<bool> release{false};
  std::atomic<bool> end_on_stop{false};
  std::atomic<int> served{0};

  void stop() override {
    if (end_on_stop) release = true;
  }

  asio::awaitable<void> serve(http::Exchange& exchange) override {
    ++served;
    auto& request = exchange.request();
    if (request.path == "/mcp/stream") {
      (void)co_await exchange.start_stream(200, {});
      (void)co_await exchange.write("data: one\n\n");
      (void)co_await exchange.write("data: two\n\n");
      asio::steady_timer timer(exchange.executor());
      while (!release) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
      (void)co_await exchange.finish();
      co_return;
    }
    auto body = co_await exchange.read_body(16);
    if (!body) {
      co_await exchange.respond(http::Response::text(413, body.error().message()));
      co_return;
    }
    const Caller* caller = request.extensions.get<Caller>();
    // Built before the co_await: g++ 12 mishandles conditional temporaries inside one.
    const std::string who = caller ? caller->name : "-";
    http::Response answer = http::Response::text(200, request.method + " " + request.path + " " + who + " " + *body);
    co_await exchange.respond(std::move(answer));
  }
};

std::shared_ptr<http::Router> test_router(std::shared_ptr<EchoEndpoint> endpoint) {
  auto r = std::make_shared<http::Router>();
  r->get("/healthz", [](const http::Request&) { return http::Response::text(200, "ok"); });
  r->post("/form", [](const http::Request& request) {
    auto form = http::extract_form<EntryForm>(request);
    if (!form) return std::move(form.error());
    return http::Response::text(200, "entry=" + std::to_string(form->entry.size()));
  });
  r->post("/plain", [](const http::Request& request) {
    return http::Response::text(200, request.body_over_limit ? "over" : std::to_string(request.body.size()));
  });
  r->mount("/mcp", endpoint, [](http::Request& request) -> std::optional<http::Response> {
    if (request.headers.get("authorization") != "Bearer good") return http::Response::text(401, "Unauthorized");
    request.extensions.insert(Caller{"alice"});
    return std::nullopt;
  });
  r->cors(http::Cors{});
  return r;
}

// An asynchronous route that waits until `release` is set, then does a piece of
// blocking work; it answers whether that work ran off the event loop's thread.
struct HeldRoute {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
};

common::Task<http::Response> held_answer(HeldRoute& route, asio::any_io_executor blocking) {
  ++route.entered;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!route.release) {
    timer.expires_after(5ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  const auto loop_thread = std::this_thread::get_id();
  const auto worker = co_await common::call_on(std::move(blocking), [] { return std::this_thread::get_id(); });
  co_return http::Response::text(200, worker == loop_thread ? "blocking work on the loop" : "done");
}

common::Task<http::Response> failing_answer(const http::Request&, asio::any_io_executor) {
  throw std::runtime_error("boom");
  co_return http::Response::empty(200);
}

class FrameworkTest : public ::testing::Test {
 protected:
  std::shared_ptr<EchoEndpoint> endpoint = std::make_shared<EchoEndpoint>();
  TestServer server{test_router(endpoint)};
};

TEST_F(FrameworkTest, RoutesAnswerByPathAndMethod) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::optional<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", 200, "ok", std::nullopt},
      {"GET", "/healthz?x=1", 200, "ok", std::nullopt},
      {"POST", "/healthz", 405, "", "GET,HEAD"},
      {"DELETE", "/healthz", 405, "", "GET,HEAD"},
      {"GET", "/form", 405, "", "POST"},
      {"GET", "/nowhere", 404, "", std::nullopt},
      {"GET", "/healthz/", 404, "", std::nullopt},
      {"GET", "/mcpx", 404, "", std::nullopt},
      {"OPTIONS", "/healthz", 405, "", "GET,HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Reply reply = fetch(server.port(), c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers.get("allow"), c.allow);
    EXPECT_EQ(reply.headers.get("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.headers.get("vary"), "origin, access-control-request-method, access-control-request-headers");
  }
}

TEST_F(FrameworkTest, HeadOfGetRouteHasHeadersWithoutBody) {
  Connection c(server.port());
  c.send(request_text("HEAD", "/healthz"));
  auto reply = c.read_reply(true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->headers.get("content-length"), "2");
  EXPECT_EQ(reply->headers.get("content-type"), "text/plain; charset=utf-8");
  // No body bytes follow: the next answer on the connection starts right away.
  c.send(request_text("GET", "/healthz"));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok");
}

TEST_F(FrameworkTest, PreflightIsAnsweredBeforeRoutingAndGuard) {
  for (const std::string target : {"/mcp", "/healthz", "/nowhere"}) {
    SCOPED_TRACE(target);
    const Reply reply = fetch(server.port(), "OPTIONS", target,
                              {{"Origin", "https://elsewhere.example"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers.get("access-control-allow-origin"), "*");
    EXPECT_EQ(reply.headers.get("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(reply.headers.get("access-control-allow-headers"), "authorization,content-type");
    EXPECT_FALSE(reply.headers.contains("access-control-allow-credentials"));
    EXPECT_FALSE(reply.headers.contains("access-control-max-age"));
  }
  EXPECT_EQ(endpoint->served, 0);
}

TEST_F(FrameworkTest, FormBodiesAboveTheLimitAreRefusedWith413) {
  const std::string at_limit(4194304 - 6, 'a');
  Reply reply = fetch(server.port(), "POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}},
                      "entry=" + at_limit);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "entry=" + std::to_string(at_limit.size()));

  reply = fetch(server.port(), "POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}},
                "entry=" + at_limit + "b");
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, "Failed to buffer the request body: length limit exceeded");

  // Chunked: the size is only known while reading.
  Connection c(server.port());
  const std::string piece(1 << 20, 'a');
  std::string chunked = request_text("POST", "/form",
                                     {{"Content-Type", "application/x-www-form-urlencoded"},
                                      {"Transfer-Encoding", "chunked"}});
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  for (int i = 0; i < 5; ++i) chunked += size + piece + "\r\n";
  chunked += "0\r\n\r\n";
  c.send(chunked);
  auto over = c.read_reply();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);

  // A handler that extracts nothing still runs.
  reply = fetch(server.port(), "POST", "/plain", {}, std::string(4194305, 'x'));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "over");
}

// An asynchronous route runs on the connection's event loop once it holds a place on
// its lane: one place and one queued caller here, so a third caller is refused at
// once, while the one I/O thread goes on serving; a handler that throws answers 500.
TEST(AsyncRoute, RunsBehindItsLaneWithoutHoldingTheEventLoop) {
  auto held = std::make_shared<HeldRoute>();
  auto lane = std::make_shared<common::WorkLane>(common::WorkLane::Options{.max_in_flight = 1, .max_queued = 1});
  auto router = std::make_shared<http::Router>();
  router->get("/healthz", [](const http::Request&) { return http::Response::text(200, "ok"); });
  router->get(
      "/held", [held](const http::Request&, asio::any_io_executor blocking) { return held_answer(*held, blocking); },
      lane);
  router->post("/fails", http::AsyncHandler(failing_answer), lane);
  TestServer server(router, 1);

  Connection first(server.port());
  first.send(request_text("GET", "/held"));
  for (int i = 0; i < 2000 && held->entered == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(held->entered, 1);
  Connection second(server.port());
  second.send(request_text("GET", "/held"));
  for (int i = 0; i < 2000 && lane->queued() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lane->queued(), 1u);

  const Reply busy = fetch(server.port(), "GET", "/held");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, http::kLaneBusyText);
  EXPECT_EQ(fetch(server.port(), "GET", "/healthz").body, "ok");
  EXPECT_EQ(held->entered, 1) << "the queued caller waits for the place";

  held->release = true;
  for (Connection* c : {&first, &second}) {
    const auto reply = c->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "done");
  }
  EXPECT_EQ(held->entered, 2);

  log::CapturedLines captured("error");
  const Reply failed = fetch(server.port(), "POST", "/fails");
  EXPECT_EQ(failed.status, 500);
  EXPECT_TRUE(captured.contains("handler failed")) << (captured.lines().empty() ? "" : captured.lines()[0]);
  EXPECT_EQ(lane->running() + lane->queued(), 0u);
}

// Router::handle runs an asynchronous route to its end on the calling thread; HEAD
// drops the body as for any GET route.
TEST(AsyncRoute, HandleServesItInPlace) {
  auto held = std::make_shared<HeldRoute>();
  held->release = true;
  http::Router router;
  router.get(
      "/held", [held](const http::Request&, asio::any_io_executor blocking) { return held_answer(*held, blocking); },
      nullptr);
  for (const std::string method : {"GET", "HEAD"}) {
    http::Request request;
    request.method = method;
    request.target = request.path = "/held";
    request.headers.add("Host", "localhost");
    const http::Response response = router.handle(request);
    EXPECT_EQ(response.status, 200) << method;
    EXPECT_EQ(response.body.empty(), method == "HEAD") << method;
  }
  EXPECT_EQ(held->entered, 2);
}

TEST_F(FrameworkTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Connection c(server.port());
  c.send(request_text("POST", "/plain", {}, "12345") + request_text("GET", "/healthz"));
  auto first = c.read_reply();
  auto second = c.read_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "5");
  EXPECT_EQ(second->body, "ok");
  c.send(request_text("GET", "/healthz", {{"Connection", "close"}}));
  auto last = c.read_reply();
  ASSERT_TRUE(last);
  EXPECT_TRUE(c.closed_by_server(2000));
}

TEST_F(FrameworkTest, MountTakesEveryPathBelowItBehindItsGuard) {
  // Refused by the guard: its answer, CORS added; the body came with the head, so it
  // is taken from the buffer and the connection goes on.
  Connection c(server.port());
  c.send(request_text("POST", "/mcp", {}, "{\"x\":1}"));
  auto refused = c.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "Unauthorized");
  EXPECT_EQ(refused->headers.get("access-control-allow-origin"), "*");

  for (const std::string target : {"/mcp", "/mcp/", "/mcp/a/b?q=1"}) {
    SCOPED_TRACE(target);
    c.send(request_text("POST", target, {{"Authorization", "Bearer good"}}, "hi"));
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "POST " + target.substr(0, target.find('?')) + " alice hi");
  }
  c.send(request_text("PUT", "/mcp", {{"Authorization", "Bearer good"}}, std::string(17, 'x')));
  auto over = c.read_reply();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "length limit exceeded");
}

TEST_F(FrameworkTest, StopWaitsForOpenStreamsAndClosesIdleConnections) {
  Connection idle(server.port());
  idle.send(request_text("GET", "/healthz"));
  ASSERT_TRUE(idle.read_reply());

  Connection stream(server.port());
  stream.send(request_text("GET", "/mcp/stream", {{"Authorization", "Bearer good"}}));
  std::string received;
  for (int i = 0; i < 50 && received.find("data: two") == std::string::npos; ++i) received += stream.read_some(100);
  EXPECT_NE(received.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(received.find("data: one\n\n"), std::string::npos);

  server.stop();
  EXPECT_TRUE(idle.closed_by_server(2000));
  EXPECT_FALSE(server.wait_stopped(300)) << "serving returned while a stream was open";

  endpoint->release = true;
  EXPECT_TRUE(server.wait_stopped(5000));
  received += stream.read_some(1000);
  EXPECT_NE(received.find("0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(stream.closed_by_server(2000));
}

// Opens the endpoint's stream and reads until both pieces have arrived.
std::string open_stream(Connection& stream) {
  stream.send(request_text("GET", "/mcp/stream", {{"Authorization", "Bearer good"}}));
  std::string received;
  for (int i = 0; i < 50 && received.find("data: two") == std::string::npos; ++i) received += stream.read_some(100);
  return received;
}

TEST_F(FrameworkTest, StopAsksMountedEndpointsToEndTheirStreams) {
  endpoint->end_on_stop = true;
  Connection stream(server.port());
  std::string received = open_stream(stream);
  ASSERT_NE(received.find("data: two"), std::string::npos);

  server.stop();
  EXPECT_TRUE(server.wait_stopped(3000));
  received += stream.read_some(1000);
  EXPECT_NE(received.find("0\r\n\r\n"), std::string::npos) << "the stream was not finished";
  EXPECT_TRUE(stream.closed_by_server(2000));
}

TEST(Server, DrainDeadlineClosesStreamsThatNeverEnd) {
  auto endpoint = std::make_shared<EchoEndpoint>();
  http::ServerOptions options;
  options.drain_deadline = 300ms;
  TestServer server(test_router(endpoint), 1, options);
  Connection stream(server.port());
  ASSERT_NE(open_stream(stream).find("data: two"), std::string::npos);

  server.stop();
  EXPECT_FALSE(server.wait_stopped(100)) << "serving returned before the deadline";
  EXPECT_TRUE(server.wait_stopped(3000)) << "serving did not return after the deadline";
  EXPECT_TRUE(stream.closed_by_server(1000));
  endpoint->release = true;
}

// Reads the rest of an open stream until its last chunk, within about five seconds.
bool stream_ends(Connection& stream) {
  std::string received;
  for (int i = 0; i < 50 && received.find("0\r\n\r\n") == std::string::npos; ++i) received += stream.read_some(100);
  return received.find("0\r\n\r\n") != std::string::npos;
}

// A full table makes room for a newcomer by closing the connection that has waited
// longest without a request in progress, whether idle after its answer or silent since
// it was opened; never the one whose request is being served, though it came first.
TEST(Server, AFullTableClosesTheConnectionWaitingLongestForANewcomer) {
  const std::string healthz = request_text("GET", "/healthz");
  for (const bool silent_first : {false, true}) {
    SCOPED_TRACE(silent_first ? "the silent connection waits longest" : "the kept-alive connection waits longest");
    auto endpoint = std::make_shared<EchoEndpoint>();
    http::ServerOptions options;
    options.max_connections = 3;
    TestServer server(test_router(endpoint), 1, options);
    Connection serving(server.port());
    ASSERT_NE(open_stream(serving).find("data: two"), std::string::npos);
    std::optional<Connection> silent, kept;
    if (silent_first) silent.emplace(server.port());
    kept.emplace(server.port());
    kept->send(healthz);
    ASSERT_TRUE(kept->read_reply());
    // The server counts an exchange as done once its write has returned, a moment after
    // the client read the answer: the silent connection comes clearly later.
    if (!silent_first) {
      std::this_thread::sleep_for(200ms);
      silent.emplace(server.port());
    }
    Connection& first = silent_first ? *silent : *kept;
    Connection& second = silent_first ? *kept : *silent;

    Connection newcomer(server.port());
    newcomer.send(healthz);
    const auto answer = newcomer.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(first.closed_by_server(5000)) << "the connection waiting longest was not closed";

    // The next newcomer closes the other one that waited before the first newcomer's answer.
    Connection next(server.port());
    next.send(healthz);
    ASSERT_TRUE(next.read_reply());
    EXPECT_TRUE(second.closed_by_server(5000)) << "the connection waiting longest was not closed";
    newcomer.send(healthz);
    EXPECT_TRUE(newcomer.read_reply()) << "a connection that waited less was closed";

    endpoint->release = true;
    EXPECT_TRUE(stream_ends(serving)) << "the connection serving a request was closed";
  }
}

// When every connection is serving a request, a newcomer is closed at once, not left
// waiting; once a request is done, its connection makes room for the next newcomer.
TEST(Server, ANewcomerIsClosedWhileEveryConnectionServes) {
  auto endpoint = std::make_shared<EchoEndpoint>();
  http::ServerOptions options;
  options.max_connections = 1;
  TestServer server(test_router(endpoint), 1, options);
  Connection serving(server.port());
  ASSERT_NE(open_stream(serving).find("data: two"), std::string::npos);

  // (Nothing sent on it: closing with unread bytes would reset instead of ending it.)
  Connection over(server.port());
  EXPECT_TRUE(over.closed_by_server(2000)) << "a connection over the cap was not closed";

  endpoint->release = true;
  ASSERT_TRUE(stream_ends(serving));
  EXPECT_TRUE(eventually([&] {
    Connection next(server.port());
    next.send(request_text("GET", "/healthz"));
    return next.read_some(200).starts_with("HTTP/1.1 200");
  })) << "a connection done with its request did not make room";
  EXPECT_TRUE(serving.closed_by_server(2000));
}

// A new connection that sends nothing is closed after the first-request time; a
// kept-alive connection waits longer between its requests.
TEST(Server, ASilentNewConnectionIsClosedAfterTheFirstRequestTime) {
  auto router = test_router(std::make_shared<EchoEndpoint>());
  router->first_request_time(200ms);
  TestServer server(router);
  Connection silent(server.port());
  Connection kept(server.port());
  kept.send(request_text("GET", "/healthz"));
  ASSERT_TRUE(kept.read_reply());

  EXPECT_TRUE(silent.closed_by_server(5000)) << "a silent connection was kept";
  std::this_thread::sleep_for(400ms);  // the kept-alive one has waited past the first-request time
  kept.send(request_text("GET", "/healthz"));
  const auto reply = kept.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

// With several I/O threads the last connection ends on one thread while serving
// drains on another; serving must still return once it has ended.
TEST(Server, StopReturnsWhenTheLastStreamEndsWhileDraining) {
  for (int round = 0; round < 100; ++round) {
    auto endpoint = std::make_shared<EchoEndpoint>();
    TestServer server(test_router(endpoint), 4);
    Connection idle(server.port());
    idle.send(request_text("GET", "/healthz"));
    ASSERT_TRUE(idle.read_reply());
    Connection stream(server.port());
    stream.send(request_text("GET", "/mcp/stream", {{"Authorization", "Bearer good"}}));
    std::string received;
    for (int i = 0; i < 50 && received.find("data: two") == std::string::npos; ++i) received += stream.read_some(100);
    server.stop();
    endpoint->release = true;
    ASSERT_TRUE(server.wait_stopped(3000)) << "round " << round;
  }
}

TEST(Server, BindingAnAddressInUseFailsWithTheSystemError) {
  auto router = std::make_shared<http::Router>();
  TestServer first(router);
  asio::io_context io;
  asio::thread_pool blocking(1);
  std::optional<common::Result<std::unique_ptr<http::Server>>> outcome;
  asio::co_spawn(
      io,
      [](asio::io_context* io_context, asio::thread_pool* pool, std::shared_ptr<const http::Router> routes,
         std::uint16_t port, std::optional<common::Result<std::unique_ptr<http::Server>>>* result)
          -> asio::awaitable<void> {
        *result = co_await http::Server::bind({io_context->get_executor(), pool->get_executor(), nullptr},
                                              "127.0.0.1:" + std::to_string(port), routes);
      }(&io, &blocking, router, first.port(), &outcome),
      asio::detached);
  io.run();
  blocking.join();
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error().message(), "Address already in use");
}

// A body whose end the transfer codings do not fix is refused before any route sees
// the request, and the connection closes: what follows cannot be told from a body.
TEST_F(FrameworkTest, TransferCodingsOtherThanOneChunkedAre400AndClose) {
  const std::string chunked_body = "5\r\nhello\r\n0\r\n\r\n";
  const auto post = [&](std::vector<std::pair<std::string, std::string>> codings) {
    codings.emplace_back("Authorization", "Bearer good");
    return request_text("POST", "/mcp", std::move(codings), chunked_body);
  };
  const struct {
    std::string name;
    std::string request;
  } refused[] = {
      {"chunked, identity", post({{"Transfer-Encoding", "chunked, identity"}})},
      {"gzip", post({{"Transfer-Encoding", "gzip"}})},
      {"gzip, chunked", post({{"Transfer-Encoding", "gzip, chunked"}})},
      {"chunked twice", post({{"Transfer-Encoding", "chunked, chunked"}})},
      {"empty", post({{"Transfer-Encoding", ""}})},
      {"second field ends otherwise", post({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Connection connection(server.port());
    connection.send(c.request + request_text("GET", "/healthz"));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->headers.get("connection"), "close");
    EXPECT_TRUE(connection.closed_by_server(2000));
  }
  EXPECT_EQ(endpoint->served, 0);

  for (const std::string coding : {"chunked", "Chunked", " chunked ,"}) {
    SCOPED_TRACE(coding);
    Connection connection(server.port());
    connection.send(post({{"Transfer-Encoding", coding}}));
    auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "POST /mcp alice hello");
  }
}

// Every answer, the framework's own refusals and event streams included, tells the
// browser not to guess its type.
TEST_F(FrameworkTest, EveryAnswerCarriesNosniff) {
  const struct {
    std::string name;
    std::string request;
    int status;
  } cases[] = {
      {"route", request_text("GET", "/healthz"), 200},
      {"HEAD", request_text("HEAD", "/healthz"), 200},
      {"no route", request_text("GET", "/nowhere"), 404},
      {"method not allowed", request_text("POST", "/healthz"), 405},
      {"preflight", request_text("OPTIONS", "/healthz", {{"Origin", "https://a.example"},
                                                         {"Access-Control-Request-Method", "POST"}}), 200},
      {"guard refusal", request_text("POST", "/mcp", {}, "{}"), 401},
      {"endpoint over its limit", request_text("PUT", "/mcp", {{"Authorization", "Bearer good"}}, std::string(17, 'x')),
       413},
      {"unparsable request", "BROKEN\r\n\r\n", 400},
      {"head too large", request_text("GET", "/healthz", {{"X-Big", std::string(70 * 1024, 'a')}}), 431},
      {"unframed body", request_text("POST", "/plain", {{"Transfer-Encoding", "chunked, identity"}}), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server.port());
    connection.send(c.request);
    auto reply = connection.read_reply(c.name == "HEAD");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers.get("x-content-type-options"), "nosniff");
  }

  Connection stream(server.port());
  const std::string head = open_stream(stream);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
  endpoint->release = true;
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
