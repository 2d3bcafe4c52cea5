// An ordinary tool's large tracker answer asks once, from its announced length, for its
// body and what is built from it, and keeps that room in the call's answer room: the
// answer holds it until it is written, shrunk to its framed text, and nothing is left
// after. Small answers take no room; a large one that can never fit fails with the
// busy text; one that does not fit yet waits its turn holding nothing, then is asked
// for again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/memory_budget.hpp"
#include "fakes/tool_harness.hpp"
#include "mcp/answer_room.hpp"
#include "mcp/memory_connection.hpp"
#include "mcp/session.hpp"
#include "support/counting_thread.hpp"
#include "support/run_sync.hpp"

namespace quorlan_mcp::server {
namespace {

namespace asio = boost::asio;
using common::MemoryBudget;
using quorlan_client::kAnswerRoomFactor;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::string_view kMe = "/api/users/me?fields=id,login,fullName,email,banned";
const std::string kCaller = "42";

std::string user_answer(std::size_t name_bytes) {
  return R"({"id":"1-1","login":"big","fullName":")" + std::string(name_bytes, 'n') +
         R"(","email":"big@example.com","banned":false})";
}

quorlan_client::Client::Options client_options(std::shared_ptr<MemoryBudget> budget) {
  quorlan_client::Client::Options options;
  options.payloads = std::move(budget);
  options.payload_owner = kCaller;
  options.timeout = 3s;
  return options;
}

json::Value current_user_call() {
  json::Value params = json::Value::object();
  params["name"] = "get_current_user";
  params["arguments"] = json::Value::object();
  return params;
}

enum class Outcome { Served, Busy, Undecodable };

TEST(AnswerRoom, LargeAnswersKeepRoomForTheCallsAnswer) {
  const struct Case {
    const char* name;
    std::string body;
    std::size_t budget;
    Outcome outcome;
    bool keeps_room;
  } cases[] = {
      {"small answer", user_answer(64 * 1024), 16 * kMiB, Outcome::Served, false},
      {"large answer", user_answer(kMiB), 16 * kMiB, Outcome::Served, true},
      // The body fits, what is built from it never can.
      {"large answer without room", user_answer(kMiB), 2 * kMiB, Outcome::Busy, false},
      {"large answer that does not decode", user_answer(kMiB) + ",", 16 * kMiB, Outcome::Undecodable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<MemoryBudget>(c.budget);
    quorlan_test::ToolHarness h{client_options(budget)};
    h.tracker.on("GET", std::string(kMe), quorlan_test::FakeAnswer::json(c.body));
    mcp::CallContext context;
    context.payloads = budget;
    context.answer_room = std::make_shared<mcp::AnswerRoom>();

    auto result = quorlan_test::run_sync(h.server.call_tool(current_user_call(), context));

    const std::size_t kept = context.answer_room->room.bytes();
    EXPECT_EQ(budget->in_use(), kept);
    if (c.keeps_room)
      EXPECT_EQ(kept, kAnswerRoomFactor * c.body.size());
    else
      EXPECT_EQ(kept, 0u);
    EXPECT_EQ(budget->in_use(kCaller), kept);
    context.answer_room.reset();
    EXPECT_EQ(budget->in_use(), 0u);

    switch (c.outcome) {
      case Outcome::Served:
        EXPECT_TRUE(result.has_value()) << result.error().message;
        break;
      case Outcome::Busy:
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, mcp::McpError::kInternalError);
        EXPECT_EQ(result.error().message,
                  "the server is busy: not enough memory is free to read the tracker's answer from " +
                      h.url(kMe) + "; try again shortly");
        break;
      case Outcome::Undecodable:
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().message.starts_with("decode response from " + h.url(kMe)))
            << result.error().message;
        break;
    }
  }
}

// The budget is nearly full: the call's one ask waits, holding nothing (the transfer
// stopped at the answer's head), and is served whole when the other holder lets go.
TEST(AnswerRoom, ALargeAnswerWaitsItsTurnHoldingNothing) {
  const std::string body = user_answer(kMiB);
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB);
  auto other = budget->try_reserve("", 14 * kMiB);
  quorlan_test::ToolHarness h{client_options(budget)};
  h.tracker.on("GET", std::string(kMe), quorlan_test::FakeAnswer::json(body));
  mcp::CallContext context;
  context.payloads = budget;
  context.answer_room = std::make_shared<mcp::AnswerRoom>();
  auto call = std::async(std::launch::async,
                         [&] { return quorlan_test::run_sync(h.server.call_tool(current_user_call(), context)); });
  bool waited = false;
  for (int i = 0; i < 500 && !waited; ++i) {
    waited = budget->waiting(kCaller) == 1;
    if (!waited) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(budget->in_use(kCaller), 0u) << "it holds nothing while it waits";
  other.reset();
  const auto result = call.get();
  EXPECT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(context.answer_room->room.bytes(), kAnswerRoomFactor * body.size());
  EXPECT_EQ(budget->in_use(), kAnswerRoomFactor * body.size());
}

// What the session's way out saw of an answer: the room it was handed and the budget's
// use then, and while the answer was framed.
struct Seen {
  std::atomic<std::size_t> framing_in_use = 0;
  std::atomic<std::size_t> framed = 0;
  std::atomic<std::size_t> handed = 0;
  std::atomic<std::size_t> handed_in_use = 0;
};

// An in-memory connection whose framed answers record their room and are "written"
// (the room let go) as soon as they come.
class RoomConnection final : public mcp::Connection {
 public:
  RoomConnection(std::shared_ptr<mcp::InMemoryConnection> inner, std::shared_ptr<MemoryBudget> budget,
                 std::shared_ptr<Seen> seen)
      : inner_(std::move(inner)), budget_(std::move(budget)), seen_(std::move(seen)) {}
  asio::awaitable<std::optional<mcp::Incoming>> read() override { return inner_->read(); }
  asio::awaitable<common::Status> write(const json::Value& message) override { return inner_->write(message); }
  std::optional<mcp::Framing> framing() const override { return mcp::Framing{}; }
  asio::awaitable<common::Status> write_framed(std::string framed, MemoryBudget::Reservation room) override {
    seen_->framed = framed.size();
    seen_->handed = room.bytes();
    seen_->handed_in_use = budget_->in_use();
    room = {};
    return inner_->write_framed(std::move(framed), {});
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<mcp::InMemoryConnection> inner_;
  std::shared_ptr<MemoryBudget> budget_;
  std::shared_ptr<Seen> seen_;
};

asio::awaitable<void> drive(std::shared_ptr<mcp::Session> session, std::shared_ptr<std::promise<void>> ended) {
  auto status = co_await session->handshake();
  const bool ready = status.has_value();
  if (ready) co_await session->serve();
  ended->set_value();
}

TEST(AnswerRoom, IsHeldUntilTheAnswerIsWritten) {
  const std::string body = user_answer(kMiB);
  auto budget = std::make_shared<MemoryBudget>(16 * kMiB);
  quorlan_test::ToolHarness h{client_options(budget)};
  h.tracker.on("GET", std::string(kMe), quorlan_test::FakeAnswer::json(body));
  auto seen = std::make_shared<Seen>();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread loop([&io] { io.run(); });
  quorlan_test::CountingThread payload;
  mcp::PayloadWork payload_work(payload.executor());
  payload_work.before_buffer = [budget, seen](std::size_t) { seen->framing_in_use = budget->in_use(); };
  auto input = std::make_shared<mcp::InMemoryConnection>(io.get_executor());
  auto session = mcp::Session::create(request_handler(h.server), std::make_shared<RoomConnection>(input, budget, seen),
                                      std::make_shared<common::WorkLane>(), std::move(payload_work));
  auto ended = std::make_shared<std::promise<void>>();
  auto serve_ended = ended->get_future();
  asio::co_spawn(io, drive(session, ended), asio::detached);
  input->push(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  input->push(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  input->push(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_current_user"}})");
  const auto written = input->wait_written(2);
  input->close_input();
  EXPECT_EQ(serve_ended.wait_for(5s), std::future_status::ready);
  work.reset();
  loop.join();

  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(written[1].contains("error"));
  // While the answer was framed, the call held what the answer's factor allows.
  EXPECT_EQ(seen->framing_in_use, kAnswerRoomFactor * body.size());
  // Handed over shrunk to the framed text, which was all the budget held then.
  EXPECT_GT(seen->framed, body.size());
  EXPECT_EQ(seen->handed, seen->framed);
  EXPECT_EQ(seen->handed_in_use, seen->framed);
  // Written, nothing is left.
  EXPECT_EQ(budget->in_use(), 0u);
}

}  // namespace
}  // namespace quorlan_mcp::server
