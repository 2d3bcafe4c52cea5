// A full table gives a newcomer the slot of the connection that progresses least:
// judged by when it last completed an exchange, whatever it does now, unless it moves
// at a useful rate. A body trickling since before a kept-alive client's last answer
// loses its slot first; a fast upload and an answer being read never do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "http_harness.hpp"
#include "web/http/standing.hpp"
#include "web/http/stream.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t kPiece = 64 * 1024;

// Streams pieces of 64 KiB until the client goes (or 2 GiB went).
class Firehose final : public http::StreamEndpoint {
 public:
  asio::awaitable<void> serve(http::Exchange& exchange) override {
    const std::string piece(kPiece, 'f');
    (void)co_await exchange.start_stream(200, {});
    for (int i = 0; i < 32 * 1024; ++i) {
      const auto sent = co_await exchange.write(piece);
      if (!sent) co_return;
    }
    (void)co_await exchange.finish();
  }
};

// An event stream of the account X-Account names: opened, then held until the client goes.
class Events final : public http::StreamEndpoint {
 public:
  asio::awaitable<void> serve(http::Exchange& exchange) override {
    const auto account = exchange.request().headers.get("x-account");
    exchange.signed_in(std::stoull(std::string(account.value_or("0"))));
    exchange.event_stream();
    (void)co_await exchange.start_stream(200, {});
    if (!co_await exchange.write(": open\n\n")) co_return;
    co_await exchange.client_gone();
  }
};

std::shared_ptr<http::Router> table_router() {
  auto r = std::make_shared<http::Router>();
  r->get("/healthz", [](const http::Request&) { return http::Response::text(200, "ok"); });
  r->post("/plain", [](const http::Request& request) { return http::Response::text(200, std::to_string(request.body.size())); });
  r->mount("/firehose", std::make_shared<Firehose>());
  r->mount("/events", std::make_shared<Events>());
  r->body_limit(64 * 1024 * 1024);
  return r;
}

// What the connection that came first does while the table fills.
enum class Doing { TricklingBody, FastUpload, ReadingAnAnswer };

// Runs `doing` on `connection` from its own thread until `done`; counts the bytes read.
void act(Doing doing, Connection& connection, const std::atomic<bool>& done, std::atomic<std::size_t>& read);

// The first connection's thread, ended and joined however the case ends.
struct Actor {
  std::atomic<bool> done{false};
  std::atomic<std::size_t> read{0};
  std::thread thread;
  ~Actor() { stop(); }
  void stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

void act(Doing doing, Connection& connection, const std::atomic<bool>& done, std::atomic<std::size_t>& read) {
  switch (doing) {
    case Doing::TricklingBody:
      // Above the pace's floor (240 B/s), far below a useful rate.
      connection.send(request_text("POST", "/plain", {{"Content-Length", "100000"}}));
      while (!done) {
        connection.send(std::string(50, 'x'));
        std::this_thread::sleep_for(50ms);
      }
      return;
    case Doing::FastUpload: {
      // 6 MiB at about 3 MiB/s: still coming while the newcomers arrive.
      constexpr std::size_t kPieces = 96;
      connection.send(request_text("POST", "/plain", {{"Content-Length", std::to_string(kPieces * kPiece)}}));
      const std::string piece(kPiece, 'u');
      for (std::size_t i = 0; i < kPieces; ++i) {
        connection.send(piece);
        std::this_thread::sleep_for(20ms);
      }
      return;
    }
    case Doing::ReadingAnAnswer:
      connection.send(request_text("GET", "/firehose"));
      while (!done) read += connection.read_some(50).size();
      return;
  }
}

TEST(ConnectionTable, ANewcomerTakesTheSlotOfTheConnectionThatProgressesLeast) {
  const struct {
    const char* name;
    Doing doing;
    bool first_closes;  // else the kept-alive client answered after it was opened
  } cases[] = {
      {"a trickling body", Doing::TricklingBody, true},
      {"a fast upload", Doing::FastUpload, false},
      {"an answer being read", Doing::ReadingAnAnswer, false},
  };
  const std::string healthz = request_text("GET", "/healthz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerOptions options;
    options.max_connections = 2;
    TestServer server(table_router(), 1, options);
    Connection first(server.port());
    Actor actor;
    actor.thread = std::thread([&] { act(c.doing, first, actor.done, actor.read); });
    std::this_thread::sleep_for(300ms);
    // Answered after the first connection's accept: it progressed more recently.
    Connection kept(server.port());
    kept.send(healthz);
    ASSERT_TRUE(kept.read_reply());
    std::this_thread::sleep_for(100ms);

    Connection newcomer(server.port());
    newcomer.send(healthz);
    const auto answer = newcomer.read_reply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    if (c.first_closes) {
      EXPECT_TRUE(first.closed_by_server(5000)) << "the trickling body kept its slot";
      kept.send(healthz);
      EXPECT_TRUE(kept.read_reply()) << "the client answered last was closed";
      continue;
    }
    EXPECT_TRUE(kept.closed_by_server(5000)) << "the kept-alive client kept its slot";
    if (c.doing == Doing::FastUpload) {
      actor.stop();
      const auto reply = first.read_reply();
      ASSERT_TRUE(reply) << "the upload was cut";
      EXPECT_EQ(reply->body, std::to_string(96 * kPiece));
    } else {
      const std::size_t before = actor.read;
      std::this_thread::sleep_for(300ms);
      EXPECT_GT(actor.read.load(), before) << "the answer being read was cut";
    }
  }
}

// Event streams are closed only when no other connection may be: then the oldest of
// the account holding the most connections, not the oldest of all.
TEST(ConnectionTable, WhenNothingElseMayCloseTheOldestStreamOfTheBusiestAccountCloses) {
  http::ServerOptions options;
  options.max_connections = 3;
  TestServer server(table_router(), 1, options);
  const auto open = [&](const char* account) {
    auto connection = std::make_unique<Connection>(server.port());
    connection->send(request_text("GET", "/events", {{"X-Account", account}}));
    EXPECT_NE(connection->read_some(2000).find(": open"), std::string::npos);
    return connection;
  };
  auto other = open("2");  // the oldest of all
  auto first = open("1");
  auto second = open("1");
  const std::string healthz = request_text("GET", "/healthz");
  Connection newcomer(server.port());
  newcomer.send(healthz);
  const auto answer = newcomer.read_reply();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(first->closed_by_server(5000)) << "the busiest account's oldest stream stayed";
  EXPECT_FALSE(other->closed_by_server(300));
  EXPECT_FALSE(second->closed_by_server(300));

  // With a connection that may close (the newcomer, now waiting), no stream closes.
  Connection next(server.port());
  next.send(healthz);
  ASSERT_TRUE(next.read_reply());
  EXPECT_TRUE(newcomer.closed_by_server(5000));
  EXPECT_FALSE(other->closed_by_server(300));
  EXPECT_FALSE(second->closed_by_server(300));
}

// A transfer is judged by its average rate over its window: bursts now and then are
// not moving, and writes that complete in bursts (an answer read steadily once the
// socket's buffers are full) are, between the bursts too.
TEST(ConnectionTable, ATransferIsJudgedByItsAverageRate) {
  using Standing = http::detail::Standing;
  const auto start = Standing::Clock::time_point{} + std::chrono::hours(1);
  const struct {
    const char* name;
    std::size_t bytes;
    std::chrono::milliseconds every;
    bool moving;
  } cases[] = {
      {"64 KiB every 1.9 s (34 KiB/s)", 64 * 1024, 1900ms, false},
      {"1.5 MB every 3.9 s (385 KB/s)", 1'500'000, 3900ms, true},
      {"100 KiB/s steadily", 10 * 1024, 100ms, true},
      {"60 KiB/s steadily", 6 * 1024, 100ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Standing standing(start);
    ASSERT_TRUE(standing.enter(Standing::Phase::Body));
    standing.start_transfer(start);
    auto next = start;
    for (auto now = start; now < start + 60s; now += 100ms) {
      if (now >= next) {
        standing.moved(c.bytes, now);
        next += c.every;
      }
      if (now < start + Standing::kWindow) continue;
      ASSERT_EQ(!standing.closable(standing.seen(), now), c.moving) << "at " << (now - start) / 1ms << " ms";
    }
    // Stopped: within a window it is no longer moving.
    EXPECT_TRUE(standing.closable(standing.seen(), next + Standing::kWindow));
  }
  // A transfer that just started is judged by what it moved so far.
  Standing fresh(start);
  ASSERT_TRUE(fresh.enter(Standing::Phase::Writing));
  fresh.start_transfer(start);
  fresh.moved(256 * 1024, start + 200ms);
  EXPECT_FALSE(fresh.closable(fresh.seen(), start + 500ms));
  EXPECT_TRUE(fresh.closable(fresh.seen(), start + 5s));
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
