// An answer's room in the payload budget: held until its text is freed, however
// slowly its client reads.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>


#include "common/memory_budget.hpp"
#include "http_harness.hpp"
#include "web/http/stream.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::size_t kMiB = 1024 * 1024;
// Far more than the socket buffers of a client that does not read hold.
constexpr std::size_t kAnswer = 32 * kMiB;

// Answers with kAnswer bytes that hold their room in the budget until written.
class LargeAnswer final : public http::StreamEndpoint {
 public:
  explicit LargeAnswer(std::shared_ptr<common::MemoryBudget> budget) : budget_(std::move(budget)) {}

  asio::awaitable<void> serve(http::Exchange& exchange) override {
    auto room = budget_->try_reserve("alice", kAnswer);
    if (!room) {
      co_await exchange.respond(http::Response::text(503, "busy"));
      co_return;
    }
    const std::string text(kAnswer, 'a');
    co_await exchange.start_stream(200, {});
    exchange.hold_answer(std::move(*room));
    (void)co_await exchange.finish(text);
  }

 private:
  std::shared_ptr<common::MemoryBudget> budget_;
};

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads at least `bytes` more from the connection, or what came within ten seconds.
std::size_t read_bytes(Connection& connection, std::size_t bytes) {
  std::size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got < bytes && std::chrono::steady_clock::now() < until) got += connection.read_some(100).size();
  return got;
}

struct Fixture {
  std::shared_ptr<common::MemoryBudget> budget = std::make_shared<common::MemoryBudget>(80 * kMiB);
  std::shared_ptr<http::Router> router = [this] {
    auto r = std::make_shared<http::Router>();
    r->mount("/answer", std::make_shared<LargeAnswer>(budget));
    r->payload_budget(budget);
    return r;
  }();
  TestServer server{router};
};

// The room stands for the answer's text, which is freed only once all of it went:
// read in part, the answer still holds its whole room.
TEST(AnswerRoom, IsHeldUntilItsTextIsFreedAndGoesBackWhenTheClientReads) {
  Fixture f;
  Connection reader(f.server.port());
  reader.send(request_text("GET", "/answer"));
  ASSERT_TRUE(eventually([&] { return f.budget->in_use() > 0; }));
  // Nobody else waits: an answer not read yet keeps its room.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(f.budget->in_use(), kAnswer);
  const std::size_t part = read_bytes(reader, kAnswer / 2);
  ASSERT_GE(part, kAnswer / 2);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.budget->in_use(), kAnswer) << "room went back while its text was held";
  // Read on to the end (the answer's framing included): its room goes back.
  ASSERT_GE(part + read_bytes(reader, kAnswer - part), kAnswer);
  (void)reader.read_some(200);
  EXPECT_TRUE(eventually([&] { return f.budget->in_use() == 0; }));
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
