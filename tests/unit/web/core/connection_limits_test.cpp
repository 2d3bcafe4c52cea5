// What one request can make the server hold: nothing for a head alone, a body's memory
// following the bytes read until its first MiB came, then its announced length; an
// allocation that fails ends that request, not the process (503, as in a mounted
// endpoint); a body that stops sending, or trickles, loses its connection; a body
// waiting for room stops waiting when its connection is closed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/http/parser.hpp>

#include "allocation_hook.hpp"
#include "common/memory_budget.hpp"
#include "common/task.hpp"
#include "http_harness.hpp"
#include "web/http/body.hpp"
#include "web/http/stream.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
using common::MemoryBudget;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr std::size_t kMiB = 1024 * 1024;

// Reads its body for the owner the X-Owner header names ("alice" by default) and
// answers with its size; a body it could not read is answered 413, as the MCP endpoint
// does (the connection's own answer, if any, goes first).
class BodyEndpoint final : public http::StreamEndpoint {
 public:
  asio::awaitable<void> serve(http::Exchange& exchange) override {
    const auto named = exchange.request().headers.get("x-owner");
    std::string owner = named ? std::string(*named) : std::string("alice");
    auto body = co_await exchange.read_body(64 * kMiB, std::move(owner));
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

// Feeds `text` to a fresh parser `piece` bytes at a time, calling `after_put(body,
// size_before)` after each put; returns the parser's last error.
template <class AfterPut>
boost::beast::error_code feed(std::string_view text, std::size_t piece, AfterPut after_put) {
  bhttp::request_parser<http::wire::ReadBody> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = 0;
  while (used < text.size() && !ec) {
    const std::size_t before = parser.get().body().size();
    used += parser.put(boost::asio::buffer(text.data() + used, std::min(piece, text.size() - used)), ec);
    if (ec == bhttp::error::need_more) ec = {};
    after_put(parser.get().body().bytes, before);
  }
  return ec;
}

// A head alone holds nothing for the length it announces, and a body that came in part
// holds at most twice its bytes until its first MiB came: no reservation of 36,000,000
// bytes for a few bytes sent.
TEST(ReadBody, HoldsNoMoreThanTheBytesRead) {
  for (const std::size_t sent : {std::size_t{0}, std::size_t{1000}, std::size_t{100'000}, kMiB - 100}) {
    SCOPED_TRACE(sent);
    const std::string text = announcing("/mcp", 36'000'000) + std::string(sent, 'x');
    std::size_t held = 0, capacity = 0;
    const auto ec = feed(text, 16 * 1024, [&](const std::string& body, std::size_t) {
      held = body.size();
      capacity = body.capacity();
    });
    EXPECT_EQ(ec, boost::beast::error_code{});
    EXPECT_EQ(held, sent);
    EXPECT_LE(capacity, 2 * sent + 32);
  }
}

// A body whose length the head announces is sized to it once and never moves again:
// at its first bytes when it is at most 1 MiB, else once its first MiB came (a copy of
// that MiB at most); a chunked body grows by doubling, within twice its bytes.
TEST(ReadBody, AnAnnouncedBodyIsSizedOnce) {
  const struct {
    const char* name;
    std::size_t length;
    bool chunked;
  } cases[] = {
      {"small", 100'000, false},
      {"one MiB", kMiB, false},
      {"large", 3 * kMiB + 7, false},
      {"chunked", 3 * kMiB + 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content(c.length, 'x');
    std::string text;
    if (c.chunked) {
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", c.length);
      text = request_text("POST", "/mcp", {{"Transfer-Encoding", "chunked"}}) + size + content + "\r\n0\r\n\r\n";
    } else {
      text = announcing("/mcp", c.length) + content;
    }
    std::size_t grown = 0;        // puts that gave the body a new buffer
    std::size_t grown_late = 0;   // of them, puts that began past the first MiB
    std::size_t copied_most = 0;  // the most bytes a new buffer took over
    std::size_t capacity = 0, held = 0;
    const auto ec = feed(text, 16 * 1024, [&](const std::string& body, std::size_t before) {
      if (body.capacity() != capacity) {
        ++grown;
        if (before > kMiB) ++grown_late;
        copied_most = std::max(copied_most, before);
      }
      capacity = body.capacity();
      held = body.size();
    });
    EXPECT_EQ(ec, boost::beast::error_code{});
    EXPECT_EQ(held, c.length);
    if (c.chunked) {
      EXPECT_GT(grown, 2u);
      EXPECT_LE(capacity, 2 * c.length);
      continue;
    }
    EXPECT_EQ(capacity, c.length);
    EXPECT_EQ(grown_late, 0u);
    if (c.length <= kMiB) {
      EXPECT_EQ(grown, 1u);
    }
    EXPECT_LE(copied_most, kMiB);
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

// An allocation that fails in a route's handler, synchronous or asynchronous, is 503
// with Retry-After, and the connection closes; any other exception is 500.
TEST(AllocationFailure, InAHandlerIs503WithRetryAfter) {
  const struct {
    std::string name;
    std::function<void()> fail;
    bool async;
    int status;
  } cases[] = {
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, false, 503},
      {"std::bad_alloc, asynchronous", [] { throw std::bad_alloc(); }, true, 503},
      {"std::length_error", [] { throw std::length_error("basic_string::_M_create"); }, false, 503},
      {"another exception", [] { throw std::runtime_error("boom"); }, false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = std::make_shared<http::Router>();
    router->get("/healthz", [](const http::Request&) { return http::Response::text(200, "ok"); });
    if (c.async)
      router->post(
          "/fails",
          [fail = c.fail](const http::Request&, asio::any_io_executor) -> common::Task<http::Response> {
            fail();
            co_return http::Response::text(200, "ok");
          },
          nullptr);
    else
      router->post("/fails", [fail = c.fail](const http::Request&) {
        fail();
        return http::Response::text(200, "ok");
      });
    TestServer server(router);
    Connection connection(server.port());
    connection.send(request_text("POST", "/fails", {}, "a=b"));
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(reply->headers.get("Retry-After"), "2");
      EXPECT_EQ(reply->body, http::kLaneBusyText);
      EXPECT_TRUE(connection.closed_by_server(5000));
    }
    EXPECT_EQ(fetch(server.port(), "GET", "/healthz").status, 200);
  }
}

// A chunk line may hold 65,536 bytes before its CRLF, the trailer 65,536 bytes of
// fields with their CRLFs; a byte more is 400 and the connection closes, whether the
// bytes come at once or in pieces of 64 KiB.
TEST(ChunkedFraming, LinesAndTrailersHoldTheirLimitExactly) {
  constexpr std::size_t kLimit = 64 * 1024;
  // A chunk line of `bytes` bytes: its size, then one extension as long as it takes.
  const auto line = [](std::string_view size, std::size_t bytes) {
    return std::string(size) + ";" + std::string(bytes - size.size() - 1, 'e') + "\r\n";
  };
  // A trailer of `bytes` bytes in one field, with its CRLF.
  const auto trailer = [](std::size_t bytes) { return "X-T: " + std::string(bytes - 7, 't') + "\r\n"; };
  const struct {
    std::string name;
    std::string body;
    int status;
  } cases[] = {
      {"a first chunk line at the limit", line("5", kLimit) + "hello\r\n0\r\n\r\n", 200},
      {"a first chunk line over it", line("5", kLimit + 1) + "hello\r\n0\r\n\r\n", 400},
      {"a later chunk line at the limit", "2\r\nhe\r\n" + line("3", kLimit) + "llo\r\n0\r\n\r\n", 200},
      {"a later chunk line over it", "2\r\nhe\r\n" + line("3", kLimit + 1) + "llo\r\n0\r\n\r\n", 400},
      {"the last chunk's line over it", "5\r\nhello\r\n" + line("0", kLimit + 1) + "\r\n", 400},
      {"a trailer at the limit", "5\r\nhello\r\n0\r\n" + trailer(kLimit) + "\r\n", 200},
      {"a trailer field over it", "5\r\nhello\r\n0\r\n" + trailer(kLimit + 3) + "\r\n", 400},
  };
  TestServer server(body_router(nullptr, {}));
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, kLimit}) {
      SCOPED_TRACE(c.name + (piece ? ", in pieces" : ", at once"));
      const std::string text = request_text("POST", "/plain", {{"Transfer-Encoding", "chunked"}}) + c.body;
      Connection connection(server.port());
      std::thread sender([&] {
        for (std::size_t at = 0; at < text.size(); at += piece ? piece : text.size()) {
          connection.send(std::string_view(text).substr(at, piece ? piece : text.size()));
          if (piece) std::this_thread::sleep_for(50ms);
        }
      });
      const auto reply = connection.read_reply();
      sender.join();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(reply->body, "5");
      } else {
        EXPECT_TRUE(connection.closed_by_server(5000));
      }
    }
  }
}

// A connection that sent part of a head holds about what it sent, not a whole read's
// room: its buffer grows with the bytes that came.
TEST(ReadBuffer, APartialHeadHoldsAboutWhatItSent) {
  TestServer server(body_router(nullptr, {}));
  for (const std::size_t sent : {std::size_t{39}, std::size_t{3000}, std::size_t{40'000}}) {
    SCOPED_TRACE(sent);
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(sent - 39, 'p');
    ASSERT_EQ(head.size(), sent);
    Connection connection(server.port());
    std::this_thread::sleep_for(50ms);
    reset_largest_allocation();
    connection.send(head);
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(largest_allocation(), 2 * sent + 2048);
    connection.send("\r\n\r\n");
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

// An endpoint (or its guard) that throws, before it answers or once its stream started.
class ThrowingEndpoint final : public http::StreamEndpoint {
 public:
  ThrowingEndpoint(std::function<void()> fail, bool in_stream) : fail_(std::move(fail)), in_stream_(in_stream) {}

  asio::awaitable<void> serve(http::Exchange& exchange) override {
    if (in_stream_) {
      (void)co_await exchange.start_stream(200, {});
      (void)co_await exchange.write("data: first\n\n");
    }
    fail_();
  }

 private:
  std::function<void()> fail_;
  bool in_stream_;
};

// An allocation that fails in a mounted endpoint, or in its guard, is answered as one
// anywhere else in a request: 503 with Retry-After, and the connection closes; any
// other exception is 500; a stream already started ends. The server goes on.
TEST(AllocationFailure, InAMountedEndpointIs503WithRetryAfter) {
  const std::function<void()> bad_alloc = [] { throw std::bad_alloc(); };
  const std::function<void()> length_error = [] { throw std::length_error("basic_string::_M_create"); };
  const std::function<void()> other = [] { throw std::runtime_error("boom"); };
  const std::function<void()> none = [] {};
  const struct {
    std::string name;
    std::function<void()> endpoint_fails, guard_fails;
    bool in_stream;
    int status;  // 0: the stream's head came, then the connection closed
  } cases[] = {
      {"std::bad_alloc", bad_alloc, none, false, 503},
      {"std::length_error", length_error, none, false, 503},
      {"in the guard", none, bad_alloc, false, 503},
      {"another exception", other, none, false, 500},
      {"in a started stream", bad_alloc, none, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto router = std::make_shared<http::Router>();
    router->get("/healthz", [](const http::Request&) { return http::Response::text(200, "ok"); });
    router->mount("/mcp", std::make_shared<ThrowingEndpoint>(c.endpoint_fails, c.in_stream),
                  [fails = c.guard_fails](http::Request&) -> std::optional<http::Response> {
                    fails();
                    return std::nullopt;
                  });
    TestServer server(router);
    Connection connection(server.port());
    connection.send(request_text("POST", "/mcp", {}, "{}"));
    if (c.status == 0) {
      EXPECT_NE(connection.read_some(2000).find("data: first"), std::string::npos);
      EXPECT_TRUE(connection.closed_by_server(5000));
    } else {
      const auto reply = connection.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, c.status);
      if (c.status == 503) {
        EXPECT_EQ(reply->headers.get("Retry-After"), http::kBodyBusyRetryAfter);
        EXPECT_EQ(reply->body, http::kBodyBusyText);
        EXPECT_EQ(reply->headers.get("Connection"), "close");
        EXPECT_TRUE(connection.closed_by_server(5000));
      }
    }
    EXPECT_EQ(fetch(server.port(), "GET", "/healthz").status, 200);
  }
}

// A body whose length is announced asks once for all of it, before its bytes come:
// its room is its whole length at once, not grown as the bytes arrive.
TEST(BodyRoom, AnAnnouncedBodyTakesItsRoomInOneStep) {
  auto budget = std::make_shared<common::MemoryBudget>(256 * kMiB);
  TestServer server(body_router(budget, {}));
  constexpr std::size_t kLength = 10 * kMiB;
  Connection connection(server.port());
  connection.send(announcing("/mcp", kLength) + std::string(1000, 'x'));
  EXPECT_TRUE(eventually([&] { return budget->in_use("alice") == kLength; }))
      << "held " << budget->in_use("alice");
  connection.send(std::string(kLength - 1000, 'x'));
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(kLength));
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
}

// Several owners' announced bodies that together need more than the budget are all
// served in turn: none holds part of its room while it waits for the rest.
TEST(BodyRoom, OwnersWhoseBodiesTogetherPassTheBudgetAreServedInTurn) {
  auto budget = std::make_shared<common::MemoryBudget>(16 * kMiB);
  TestServer server(body_router(budget, {}));
  constexpr std::size_t kLength = 6 * kMiB;
  constexpr int kOwners = 5;
  const std::string body(kLength, 'x');
  std::atomic<int> served{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < kOwners; ++i)
    uploads.emplace_back([&, i] {
      Connection connection(server.port());
      const std::string head = request_text("POST", "/mcp",
                                            {{"Content-Length", std::to_string(kLength)},
                                             {"X-Owner", "user" + std::to_string(i)}});
      connection.send(head);
      connection.send(body);
      const auto reply = connection.read_reply();
      if (reply && reply->status == 200 && reply->body == std::to_string(kLength)) ++served;
    });
  for (auto& upload : uploads) upload.join();
  EXPECT_EQ(served.load(), kOwners);
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
}

// A body waiting for room while the line moves: when the table closes its connection
// (a newcomer finds the table full), its wait ends at once.
TEST(BodyRoom, AClosedConnectionsWaitForRoomEndsAtOnce) {
  auto budget = std::make_shared<common::MemoryBudget>(64 * kMiB);
  auto others = budget->try_reserve("", 60 * kMiB);
  TestServer server(body_router(budget, {}), 1, http::ServerOptions{.max_connections = 2});
  std::atomic<bool> stop{false};
  std::thread line([&] {
    while (!stop) {
      auto moving = budget->try_reserve("another", kMiB);
      std::this_thread::sleep_for(20ms);
    }
  });
  Connection first(server.port()), second(server.port());
  first.send(announcing("/mcp", 10 * kMiB));
  second.send(announcing("/mcp", 10 * kMiB));
  EXPECT_TRUE(eventually([&] { return budget->waiting() == 2; }));
  std::this_thread::sleep_for(2s);  // still waiting
  EXPECT_EQ(budget->waiting(), 2u);
  const auto closed_at = std::chrono::steady_clock::now();
  Connection newcomer(server.port());
  EXPECT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 1s);
  stop = true;
  line.join();
  others.reset();  // the other body comes in, finds its client gone and ends
}

// A body whose room does not come within its time-out is answered 503 and closed.
TEST(BodyRoom, ABodyWhoseRoomNeverComesIsRefusedAtItsTimeOut) {
  auto budget = std::make_shared<MemoryBudget>(64 * kMiB);
  auto others = budget->try_reserve("", 60 * kMiB);
  TestServer server(body_router(budget, http::BodyPace{.read_gap = 5s, .whole = 1s}));
  Connection connection(server.port());
  connection.send(announcing("/mcp", 10 * kMiB));
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->headers.get("Retry-After"), "2");
  EXPECT_TRUE(connection.closed_by_server(5000));
  EXPECT_EQ(budget->waiting(), 0u);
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
    EXPECT_LE(largest_allocation(), 36'000'001u) << "memory held past the announced length";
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
