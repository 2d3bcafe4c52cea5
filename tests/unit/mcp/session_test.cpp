/*
 * Drives a Session end to end over an InMemoryConnection: tests push lines in and read written
 * answers back. Each session runs on a fixture io_context with two threads. A "slow" tool call
 * moves to a separate blocking pool where a Gate holds it, so tests can fix when requests are in
 * flight, cancelled, queued on a WorkLane or finished. drive runs handshake and then serve,
 * reporting each through a promise whose future tests wait on with timeouts. Answers are found by
 * id with answer_with_id, since concurrent requests may be written in any order.
 */
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/call_on.hpp"
#include "common/log_setup.hpp"
#include "mcp/memory_connection.hpp"
#include "server/server.hpp"
#include "support/gate.hpp"

namespace quorlan_mcp::mcp {
namespace {

using namespace std::chrono_literals;

// Holds "slow" tool calls until opened, and records whether each saw itself cancelled.
struct Gate : quorlan_test::Gate {
  std::vector<bool> cancelled_seen;  // under the gate's lock

  // Records is_cancelled as seen at the moment the call gets through the gate, so a test can tell
  // whether a cancellation reached a running handler.
  void pass(const mcp::CallContext& context) {
    quorlan_test::Gate::pass([&] { cancelled_seen.push_back(context.is_cancelled()); });
  }
};

// What a test holds of one session. Both futures are set by drive, and ended only when serve
// returns.
struct Running {
  std::shared_ptr<InMemoryConnection> connection;
  std::shared_ptr<Session> session;
  std::future<common::Status> handshake;
  std::future<void> ended;
};

// The promises are shared so that they stay alive inside the detached coroutine however the test
// ends.
asio::awaitable<void> drive(std::shared_ptr<Session> session, std::shared_ptr<std::promise<common::Status>> handshake,
                            std::shared_ptr<std::promise<void>> ended) {
  auto status = co_await session->handshake();
  const bool ready = status.has_value();
  handshake->set_value(std::move(status));
  // After a failed handshake, serve never runs and ended is never set, so only the handshake
  // future may be waited on.
  if (!ready) co_return;
  co_await session->serve();
  ended->set_value();
}

// Splices version and client into the JSON unescaped, so they must hold no quote or backslash.
std::string initialize(int id, const std::string& version, const std::string& client = "test-client") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":")" + client + R"(","version":"1"}}})";
}
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

class SessionTest : public ::testing::Test {
 protected:
  // The work guard keeps io_.run from returning while idle; two threads let requests of one
  // session be handled at the same time.
  SessionTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~SessionTest() override {
    // Releases held slow calls first; otherwise blocking_.join would wait on them for ever.
    gate_.release();
    // Dropping the guard and stopping io_ lets both run loops return, so clearing the jthreads
    // joins them.
    work_.reset();
    io_.stop();
    threads_.clear();
    blocking_.join();
  }

  // Answers like the server, plus the tool call "slow" (held at the gate, on the
  // blocking pool), "throw" and "meta" (what it saw of the request's _meta).
  RequestHandler handler() {
    // The server is shared into the handler, so it lives as long as the session that holds the
    // handler.
    auto server = std::make_shared<server::Server>(server::shared_client(nullptr));
    return [this, server](std::string_view method, const json::Value& params, const mcp::CallContext& context) {
      return answer(*server, method, params, context);
    };
  }

  asio::awaitable<mcp::McpResult<json::Value>> answer(const server::Server& server, std::string_view method,
                                                      const json::Value& params, const mcp::CallContext& context) {
    // A slow call blocks on the blocking pool, not on an io thread, so the session keeps reading
    // and answering while the call waits at the gate.
    if (method == "tools/call" && params.is_object() && params.contains("name") && params["name"] == "slow") {
      co_await common::call_on(blocking_.get_executor(), [&] {
        gate_.pass(context);
        return 0;
      });
      co_return json::Value{{"done", true}};
    }
    // These two methods check that exceptions become -32603 answers carrying the server's own
    // messages.
    if (method == "throw") throw std::runtime_error("boom");
    if (method == "throw/memory") throw std::bad_alloc();
    if (method == "meta") {
      json::Value seen = json::Value::object();
      seen["in_params"] = params.is_object() && params.contains("_meta");
      // A null value stands for "no meta", which the meta test checks.
      seen["meta"] = context.meta ? *context.meta : json::Value();
      co_return seen;
    }
    co_return co_await server.handle_request(method, params, context);
  }

  // Each session gets a fresh connection and, unless a lane is passed, its own default WorkLane.
  Running start(std::shared_ptr<common::WorkLane> lane = nullptr) {
    Running run;
    run.connection = std::make_shared<InMemoryConnection>(io_.get_executor());
    run.session = Session::create(handler(), run.connection,
                                  lane ? std::move(lane) : std::make_shared<common::WorkLane>());
    auto handshake = std::make_shared<std::promise<common::Status>>();
    auto ended = std::make_shared<std::promise<void>>();
    run.handshake = handshake->get_future();
    run.ended = ended->get_future();
    // Detached: results reach the test only through the two promises.
    asio::co_spawn(io_, drive(run.session, handshake, ended), asio::detached);
    return run;
  }

  // A session past its handshake; the initialize answer is written[0].
  Running started(std::shared_ptr<common::WorkLane> lane = nullptr) {
    Running run = start(std::move(lane));
    run.connection->push(initialize(1, "2025-06-18"));
    run.connection->push(kInitialized);
    // EXPECT rather than ASSERT, since this function returns a value. get() consumes the handshake
    // future, so callers must not wait on it again.
    EXPECT_EQ(run.handshake.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(run.handshake.get().has_value());
    return run;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{4};
  std::vector<std::jthread> threads_;
  Gate gate_;
};

// Linear search by id, returning null when no message carries the id, as for cancelled or dropped
// requests. The pointer points into written, so it is valid only while that vector lives.
const json::Value* answer_with_id(const std::vector<json::Value>& written, const json::Value& id) {
  for (const auto& message : written)
    if (message.contains("id") && message["id"] == id) return &message;
  return nullptr;
}

TEST_F(SessionTest, PingBeforeInitializeThenVersionNegotiation) {
  struct Case {
    const char* requested;
    const char* answered;
  };
  // A requested version that sorts as a string at or before 2025-11-25 is echoed; a later one gets
  // 2025-11-25. "2025-11-2" is a prefix of "2025-11-25", so it sorts first and is echoed, while
  // "2025-11-250" sorts after it.
  const Case cases[] = {
      {"2025-06-18", "2025-06-18"},
      {"2024-11-05", "2024-11-05"},
      {"2025-11-25", "2025-11-25"},
      {"2026-01-01", "2025-11-25"},
      {"2025-11-2", "2025-11-2"},  // a prefix sorts first
      {"2025-11-250", "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Running run = start();
    // A ping before initialize is answered during the handshake, so it is written[0] and the
    // initialize answer is written[1].
    run.connection->push(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    run.connection->push(initialize(1, c.requested));
    auto written = run.connection->wait_written(2);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(json::to_compact(written[0]), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    json::Value expected = server::Server::get_info();
    expected["protocolVersion"] = c.answered;
    EXPECT_EQ(written[1]["result"], expected);
    run.connection->push(kInitialized);
    ASSERT_EQ(run.handshake.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(run.handshake.get().has_value());
    EXPECT_EQ(run.session->peer_info()->client_name, "test-client");
    // Ending the input ends serve; each case uses a fresh session.
    run.connection->close_input();
    EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  }
}

TEST_F(SessionTest, HandshakeFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string error;
  };
  // A ping followed by the end of input does not satisfy the handshake. A request other than ping
  // or initialize fails it at once, naming that request's method.
  const Case cases[] = {
      {"input ends before initialize", {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
       "connection closed: initialize request"},
      {"input ends before initialized", {initialize(1, "2025-06-18")}, "connection closed: initialize notification"},
      {"another request first", {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
       "expected initialize request, received request tools/list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running run = start();
    for (const auto& line : c.input) run.connection->push(line);
    run.connection->close_input();
    ASSERT_EQ(run.handshake.wait_for(5s), std::future_status::ready);
    auto status = run.handshake.get();
    ASSERT_FALSE(status.has_value());
    // Each failure is a single message in the error chain.
    EXPECT_EQ(status.error().chain(), std::vector<std::string>{c.error});
  }
}

TEST_F(SessionTest, RequestsWithoutTheInitializedNotificationAreServed) {
  Running run = start();
  // No notifications/initialized is sent, yet the handshake succeeds and the requests after
  // initialize are served.
  run.connection->push(initialize(1, "2025-11-25"));
  run.connection->push(R"({"jsonrpc":"2.0","id":2,"method":"resources/read","params":{}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  ASSERT_EQ(run.handshake.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.handshake.get().has_value());
  auto written = run.connection->wait_written(3);
  ASSERT_EQ(written.size(), 3u);
  // The initialize answer comes first; ids 2 and 3 may follow in either order.
  EXPECT_EQ(written[0]["id"], 1);
  const auto* first = answer_with_id(written, 2);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ((*first)["error"]["message"], "resources/read");
  EXPECT_NE(answer_with_id(written, 3), nullptr);
  // A late notification is harmless.
  run.connection->push(kInitialized);
  run.connection->close_input();
  EXPECT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  // Still three writes after serve ends, so the late notification wrote nothing.
  EXPECT_EQ(run.connection->written().size(), 3u);
}

TEST_F(SessionTest, BadLinesAreAnsweredAndServingGoesOn) {
  Running run = started();
  run.connection->push("this is not json");
  run.connection->push(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":[]})");
  run.connection->push(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":5,"result":{}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":6,"method":"throw"})");
  run.connection->push(R"({"jsonrpc":"2.0","id":8,"method":"throw/memory"})");
  run.connection->push(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  // Six writes: the initialize answer plus answers to the bad line and to ids 4, 6, 8 and 7.
  auto written = run.connection->wait_written(6);
  ASSERT_EQ(written.size(), 6u);
  // The unparseable line has no id to echo, so its -32700 answer carries null; the array params of
  // id 4 get -32600. Both answers sit right after the initialize answer, in reading order.
  EXPECT_EQ(written[1]["id"], nullptr);
  EXPECT_EQ(written[1]["error"]["code"], -32700);
  EXPECT_EQ(written[2]["id"], 4);
  EXPECT_EQ(written[2]["error"]["code"], -32600);
  // A failure says what happened in the server's words, not the exception's.
  const struct {
    int id;
    const char* message;
  } failures[] = {
      {6, "the request failed inside the server"},
      {8, "the server is busy: not enough memory is free for this request; try again shortly"},
  };
  for (const auto& failure : failures) {
    const auto* thrown = answer_with_id(written, failure.id);
    ASSERT_NE(thrown, nullptr);
    EXPECT_EQ((*thrown)["error"]["code"], -32603);
    EXPECT_EQ((*thrown)["error"]["message"], failure.message);
  }
  const auto* ping = answer_with_id(written, 7);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ((*ping)["result"], json::Value::object());
  // The notification and the client's response got nothing.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(run.connection->written().size(), 6u);
}

TEST_F(SessionTest, LaterInitializeKeepsTheFirstPeerInfo) {
  // Captures warnings from the mcp logger, so the test can see the complaint about a second
  // initialize.
  log::CapturedLines captured("mcp=warn");
  Running run = started();
  run.connection->push(initialize(2, "2025-06-18", "second-client"));
  auto written = run.connection->wait_written(2);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[1]["result"], server::Server::get_info());  // no negotiation after the handshake
  EXPECT_EQ(run.session->peer_info()->client_name, "test-client");
  EXPECT_TRUE(captured.contains("trying to set peer info, which is already initialized"));
}

TEST_F(SessionTest, MetaIsMovedFromTheParamsIntoTheContext) {
  Running run = started();
  // The _meta member is taken out of params before the handler sees them and is handed over as
  // context.meta.
  run.connection->push(R"({"jsonrpc":"2.0","id":3,"method":"meta","params":{"x":1,"_meta":{"progressToken":5}}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":4,"method":"meta","params":{"x":1}})");
  // Three writes: the initialize answer plus ids 3 and 4.
  auto written = run.connection->wait_written(3);
  const auto* with_meta = answer_with_id(written, 3);
  ASSERT_NE(with_meta, nullptr);
  EXPECT_EQ((*with_meta)["result"]["in_params"], false);
  EXPECT_EQ((*with_meta)["result"]["meta"]["progressToken"], 5);
  const auto* without = answer_with_id(written, 4);
  ASSERT_NE(without, nullptr);
  EXPECT_TRUE((*without)["result"]["meta"].is_null());
}

TEST_F(SessionTest, CancelledRequestGetsNoAnswer) {
  Running run = started();
  run.connection->push(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"slow"}})");
  // The slow call must be inside the handler before it is cancelled, so the cancellation reaches a
  // running call rather than a queued one.
  ASSERT_TRUE(gate_.wait_entered(1));
  run.connection->push(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9,"reason":"x"}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  // The two writes are the initialize answer and the ping, which shows the session keeps serving
  // while id 9 is held.
  auto written = run.connection->wait_written(2);
  ASSERT_NE(answer_with_id(written, 10), nullptr);
  gate_.release();
  run.connection->close_input();
  ASSERT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer_with_id(run.connection->written(), 9), nullptr);
  // Once released, the held call saw its cancellation, and no answer was written for it.
  gate_.with_lock([&] { EXPECT_EQ(gate_.cancelled_seen, std::vector<bool>{true}); });
}

TEST_F(SessionTest, RequestsOfOneSessionRunConcurrently) {
  Running run = started();
  run.connection->push(R"({"jsonrpc":"2.0","id":"a","method":"tools/call","params":{"name":"slow"}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":"b","method":"tools/call","params":{"name":"slow"}})");
  EXPECT_TRUE(gate_.wait_entered(2));  // both inside the handler at once
  gate_.release();
  // Three writes: the initialize answer plus the answers to a and b.
  auto written = run.connection->wait_written(3);
  EXPECT_NE(answer_with_id(written, "a"), nullptr);
  EXPECT_NE(answer_with_id(written, "b"), nullptr);
}

TEST_F(SessionTest, EndOfInputLetsRequestsInFlightFinish) {
  Running run = started();
  run.connection->push(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"slow"}})");
  ASSERT_TRUE(gate_.wait_entered(1));
  run.connection->close_input();
  // Serve must not end while the held call is in flight, even though the input has ended.
  EXPECT_EQ(run.ended.wait_for(100ms), std::future_status::timeout);
  gate_.release();
  ASSERT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  const auto written = run.connection->written();
  const auto* answer = answer_with_id(written, 3);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ((*answer)["result"]["done"], true);
}

// Splices the id raw, so a string id must bring its own quotes, as in R"("a")".
std::string slow_call(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"slow"}})";
}

TEST_F(SessionTest, FullLaneAnswersToolCallsAtOnceAndOtherRequestsStillPass) {
  // One call may run and one may wait; a third tool call is refused without waiting.
  auto lane = std::make_shared<common::WorkLane>(common::WorkLane::Options{.max_in_flight = 1, .max_queued = 1});
  Running run = started(lane);
  run.connection->push(slow_call("11"));
  ASSERT_TRUE(gate_.wait_entered(1));
  run.connection->push(slow_call("12"));  // waits behind the first
  run.connection->push(slow_call("13"));  // finds the queue full
  // Ping and tools/list do not go through the lane, so they are answered while it is full.
  run.connection->push(R"({"jsonrpc":"2.0","id":14,"method":"ping"})");
  run.connection->push(R"({"jsonrpc":"2.0","id":15,"method":"tools/list"})");
  // Four writes: the initialize answer, the refusal of 13, and the answers to 14 and 15. Call 11
  // is held and 12 is queued.
  auto written = run.connection->wait_written(4);
  ASSERT_EQ(written.size(), 4u);
  const auto* refused = answer_with_id(written, 13);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ((*refused)["error"]["code"], -32603);
  EXPECT_EQ((*refused)["error"]["message"],
            "the server is busy: too many tracker calls are in flight; try again shortly");
  EXPECT_NE(answer_with_id(written, 14), nullptr);
  EXPECT_NE(answer_with_id(written, 15), nullptr);
  EXPECT_EQ(answer_with_id(written, 11), nullptr);
  // The one queued call is 12.
  EXPECT_EQ(lane->queued(), 1u);

  gate_.release();
  run.connection->close_input();
  ASSERT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  written = run.connection->written();
  for (int id : {11, 12}) {
    const auto* answer = answer_with_id(written, id);
    ASSERT_NE(answer, nullptr) << id;
    EXPECT_EQ((*answer)["result"]["done"], true);
  }
}

TEST_F(SessionTest, QueuedToolCallThatWasCancelledIsNeverRun) {
  // There is room to queue, so b waits behind a rather than being refused.
  auto lane = std::make_shared<common::WorkLane>(common::WorkLane::Options{.max_in_flight = 1, .max_queued = 4});
  Running run = started(lane);
  run.connection->push(slow_call(R"("a")"));
  ASSERT_TRUE(gate_.wait_entered(1));
  run.connection->push(slow_call(R"("b")"));
  run.connection->push(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"b"}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  ASSERT_NE(answer_with_id(run.connection->wait_written(2), "p"), nullptr);  // the notification came through
  gate_.release();
  run.connection->close_input();
  ASSERT_EQ(run.ended.wait_for(5s), std::future_status::ready);  // the dropped call is not waited for
  const auto written = run.connection->written();
  EXPECT_NE(answer_with_id(written, "a"), nullptr);
  EXPECT_EQ(answer_with_id(written, "b"), nullptr);
  // Only a reached the gate; b was dropped from the queue without running.
  EXPECT_EQ(gate_.entered(), 1);
}

// A request's way back that records how it closed.
struct ReplyRecord {
  std::mutex mutex;
  std::condition_variable cv;
  bool closed = false;
  int sends = 0;  // every call of send(), even once closed
  // Keeps only the answer sent while the record was still open.
  std::optional<json::Value> answer;

  // True once send or drop has closed the record; false if that has not happened within 5 s.
  bool wait_closed() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return closed; });
  }
};

class RecordedReply final : public Reply {
 public:
  explicit RecordedReply(std::shared_ptr<ReplyRecord> record) : record_(std::move(record)) {}
  // Dropping on destruction closes the record even if the reply is destroyed without a send, so
  // wait_closed still returns.
  ~RecordedReply() override { drop(); }
  void send(const json::Value& answer) override {
    std::lock_guard lock(record_->mutex);
    ++record_->sends;
    // A send after closing is counted but leaves the stored answer as it was.
    if (!record_->closed) record_->answer = answer;
    close_locked();
  }
  void drop() override {
    std::lock_guard lock(record_->mutex);
    close_locked();
  }
  // Open until the first send or drop.
  bool wanted() const override {
    std::lock_guard lock(record_->mutex);
    return !record_->closed;
  }

 private:
  void close_locked() {
    record_->closed = true;
    record_->cv.notify_all();
  }
  std::shared_ptr<ReplyRecord> record_;
};

TEST_F(SessionTest, ARequestWithAWayBackIsAnsweredThroughItOrDropsIt) {
  const struct Case {
    const char* name;
    std::string line;
    std::optional<int> error;  // the answer's error code; nullopt: a result
    bool answered;
  } cases[] = {
      {"answered", R"({"jsonrpc":"2.0","id":5,"method":"ping"})", std::nullopt, true},
      {"failed", R"({"jsonrpc":"2.0","id":6,"method":"throw"})", -32603, true},
      {"cancelled by the client", slow_call("7"), std::nullopt, false},
      {"running when the input ends", slow_call("8"), std::nullopt, true},
  };
  Running run = started();
  std::vector<std::shared_ptr<ReplyRecord>> records;
  for (const auto& c : cases) {
    records.push_back(std::make_shared<ReplyRecord>());
    // Each line carries its own RecordedReply, so its answer goes there rather than to the
    // connection.
    run.connection->push(Incoming{c.line, nullptr, nullptr, std::make_unique<RecordedReply>(records.back())});
  }
  // Both slow calls, 7 and 8, are now held at the gate.
  ASSERT_TRUE(gate_.wait_entered(2));
  run.connection->push(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  run.connection->push(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  ASSERT_NE(answer_with_id(run.connection->wait_written(2), "p"), nullptr);  // the notification came through
  // Input ends before the release, so 8 is still in flight and must still be answered through its
  // reply; 7 was cancelled, so its reply is dropped.
  run.connection->close_input();
  gate_.release();
  ASSERT_EQ(run.ended.wait_for(5s), std::future_status::ready);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // wait_closed also covers replies that only close as the session winds down.
    ASSERT_TRUE(records[i]->wait_closed());
    std::lock_guard lock(records[i]->mutex);
    EXPECT_EQ(records[i]->sends, c.answered ? 1 : 0);
    ASSERT_EQ(records[i]->answer.has_value(), c.answered);
    if (!c.answered) continue;
    const json::Value& answer = *records[i]->answer;
    // The answer carries the request's own id, read back from the pushed line.
    EXPECT_EQ(answer["id"], json::parse(c.line).value()["id"]);
    if (c.error)
      EXPECT_EQ(answer["error"]["code"], *c.error);
    else
      EXPECT_TRUE(answer.contains("result"));
  }
  // None went out through the connection: it carried the answers to initialize and the ping.
  EXPECT_EQ(run.connection->written().size(), 2u);
}

// Reads from an in-memory connection; every write after the handshake throws.
class FailingWrites final : public Connection {
 public:
  explicit FailingWrites(std::shared_ptr<InMemoryConnection> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<Incoming>> read() override { return inner_->read(); }
  asio::awaitable<common::Status> write(const json::Value& message) override {
    // Counted atomically, since the two io threads may both write.
    if (++writes_ > 1) throw std::runtime_error("write failed");
    return inner_->write(message);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<InMemoryConnection> inner_;
  std::atomic<int> writes_{0};
};

TEST_F(SessionTest, ARequestThatThrowsLeavesNothingInFlight) {
  auto input = std::make_shared<InMemoryConnection>(io_.get_executor());
  // The session writes through FailingWrites, but input is pushed to the inner connection
  // directly.
  auto session = Session::create(handler(), std::make_shared<FailingWrites>(input), std::make_shared<common::WorkLane>());
  auto handshake = std::make_shared<std::promise<common::Status>>();
  auto ended = std::make_shared<std::promise<void>>();
  auto serve_ended = ended->get_future();
  asio::co_spawn(io_, drive(session, handshake, ended), asio::detached);
  input->push(initialize(1, "2025-06-18"));
  input->push(kInitialized);
  input->push(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");  // its answer throws
  input->close_input();
  // Serve still ends once the input closes, so the request whose answer threw is not left counted
  // as in flight. The handshake future is never read.
  EXPECT_EQ(serve_ended.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace quorlan_mcp::mcp
