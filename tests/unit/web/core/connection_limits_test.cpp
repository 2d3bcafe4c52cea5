// What one request can make the server hold: a body's memory follows the bytes read,
// never its announced length; an allocation that fails ends that request, not the
// process; a body that stops sending, or trickles, loses its room and its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/beast/http/parser.hpp>

#include "allocation_hook.hpp"
#include "common/memory_budget.hpp"
#include "http_harness.hpp"
#include "web/http/body.hpp"
#include "web/http/stream.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr std::size_t kMiB = 1024 * 1024;

// Reads its body for the owner "alice" and answers with its size; a body it could not
// read is answered 413, as the MCP endpoint does (the connection's own answer, if
// any, goes first).
class BodyEndpoint final : public http::StreamEndpoint {
 public:
  asio::awaitable<void> serve(http::Exchange& exchange) override {
    auto body = co_await exchange.read_body(64 * kMiB, "alice");
    if (!body) {
      co_await exchange.respond(http::Response::text(413, "Payload Too Large"));
      co_return;
    }
    co_await exchange.respond(http::Response::text(200, std::to_string(body->size())));
  }
};

std::shared_ptr<http::Router> body_router(std::shared_ptr<common::MemoryBudget> budget, http::BodyPace pace) {
  auto r = std::make_shared<http::Router>();
  r->get("/healthz", [](const http::Request&) { return http::Response::text(200, "ok"); });
  r->post("/plain", [](const http::Request& request) {
    return http::Response::text(200, request.body_over_limit ? "over" : std::to_string(request.body.size()));
  });
  r->mount("/mcp", std::make_shared<BodyEndpoint>());
  r->body_limit(64 * kMiB);
  r->payload_budget(std::move(budget));
  r->body_pace(pace);
  return r;
}

std::string announcing(std::string_view target, std::size_t length) {
  return request_text("POST", target, {{"Content-Length", std::to_string(length)}});
}

// The parser's body holds what came, whatever the head announced: no reservation for
// 36,000,000 bytes, and amortised growth within twice the bytes read.
TEST(ReadBody, HoldsNoMoreThanTheBytesRead) {
  for (const std::size_t sent : {std::size_t{1000}, std::size_t{100'000}, 3 * kMiB + 7}) {
    SCOPED_TRACE(sent);
    bhttp::request_parser<http::wire::ReadBody> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    const std::string text = announcing("/mcp", 36'000'000) + std::string(sent, 'x');
    boost::beast::error_code ec;
    std::size_t used = 0;
    while (used < text.size() && !ec) used += parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
    EXPECT_EQ(ec, boost::beast::error_code{});
    EXPECT_EQ(parser.get().body().size(), sent);
    EXPECT_LE(parser.get().body().capacity(), 2 * sent + 32);
  }
}

// An allocation that fails while one request is read or served ends that request with
// 503 (the connection closes); the process goes on serving.
TEST(AllocationFailure, EndsTheRequestNotTheProcess) {
  TestServer server(body_router(nullptr, {}));
  const struct {
    std::string name;
    std::string request;
    std::size_t fail_from;
  } cases[] = {
      {"a handler route's body", request_text("POST", "/plain", {}, std::string(8 * kMiB, 'x')), 4 * kMiB},
      {"a mounted endpoint's body", request_text("POST", "/mcp", {}, std::string(8 * kMiB, 'x')), 4 * kMiB},
      {"a chunked body", request_text("POST", "/mcp", {{"Transfer-Encoding", "chunked"}}, "800000\r\n") +
                             std::string(8 * kMiB, 'x') + "\r\n0\r\n\r\n",
       4 * kMiB},
      {"a head field", request_text("GET", "/healthz", {{"X-Pad", std::string(40 * 1024, 'p')}}), 32 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Connection connection(server.port());
      std::optional<Reply> reply;
      {
        FailingAllocations failing(c.fail_from);
        std::thread sender([&] { connection.send(c.request); });
        reply = connection.read_reply();
        sender.join();
      }
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 503);
      EXPECT_EQ(reply->headers.get("Connection"), "close");
      EXPECT_TRUE(connection.closed_by_server(5000));
    }
    const Reply healthy = fetch(server.port(), "GET", "/healthz");
    EXPECT_EQ(healthy.status, 200);
  }
}

// A large body that stops after a burst, or goes on at a trickle, holds its room in
// the budget only until the pace ends it: then its room goes back and its connection
// closes, without an answer; and it never held memory for what it announced.
TEST(BodyPace, StalledAndTricklingBodiesLoseTheirRoomAndConnection) {
  auto budget = std::make_shared<common::MemoryBudget>(256 * kMiB);
  const http::BodyPace pace{.read_gap = 300ms, .whole = 60s, .rate_window = 500ms, .min_rate = 64 * 1024};
  TestServer server(body_router(budget, pace));
  const std::string burst(2 * kMiB, 'x');
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickle" : "stall");
    Connection connection(server.port());
    reset_largest_allocation();
    connection.send(announcing("/mcp", 36'000'000));
    connection.send(burst);
    EXPECT_TRUE(eventually([&] { return budget->in_use("alice") >= 2 * kMiB; }));
    std::atomic<bool> ended{false};
    std::thread trickler([&] {
      // 100 bytes every 50 ms: often enough for the gap, far below the minimum rate.
      const std::string bit(100, 'y');
      while (trickle && !ended) {
        connection.send(bit);
        std::this_thread::sleep_for(50ms);
      }
    });
    // Far sooner than the whole body's time-out.
    EXPECT_TRUE(connection.closed_by_server(20000));
    ended = true;
    trickler.join();
    EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
    EXPECT_LT(largest_allocation(), 16 * kMiB) << "memory held for the announced length";
  }
  // A body that keeps coming is served.
  Connection connection(server.port());
  connection.send(announcing("/mcp", 2 * kMiB));
  connection.send(burst);
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, std::to_string(2 * kMiB));
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
