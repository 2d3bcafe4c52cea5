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

std::shared_ptr<http::Router> table_router() {
  auto r = std::make_shared<http::Router>();
  r->get("/healthz", [](const http::Request&) { return http::Response::text(200, "ok"); });
  r->post("/plain", [](const http::Request& request) { return http::Response::text(200, std::to_string(request.body.size())); });
  r->mount("/firehose", std::make_shared<Firehose>());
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

}  // namespace
}  // namespace quorlan_mcp::web::testing
