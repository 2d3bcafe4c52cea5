// Large answers and messages are written and read on the session's payload executor,
// not on its event loop: the answer is written once, in the transport's framing, and
// handed over as text; the bytes are those the value would have been written as.
// Small ones, a way back that takes values only, and a session without a payload
// executor stay on the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/memory_connection.hpp"
#include "mcp/session.hpp"
#include "support/counting_thread.hpp"

namespace quorlan_mcp::mcp {
namespace {

using quorlan_test::CountingThread;

using namespace std::chrono_literals;


// Framed texts handed over, in order.
struct Sink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> texts;

  void add(std::string text) {
    std::lock_guard lock(mutex);
    texts.push_back(std::move(text));
    cv.notify_all();
  }
  std::vector<std::string> wait(std::size_t count) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, 5s, [&] { return texts.size() >= count; });
    return texts;
  }
};

// An in-memory connection that also takes framed texts, as "<text>\n".
class FramedConnection final : public Connection {
 public:
  FramedConnection(std::shared_ptr<InMemoryConnection> inner, std::shared_ptr<Sink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  asio::awaitable<std::optional<Incoming>> read() override { return inner_->read(); }
  asio::awaitable<common::Status> write(const json::Value& message) override { return inner_->write(message); }
  std::optional<Framing> framing() const override { return Framing{"<", ">\n"}; }
  asio::awaitable<common::Status> write_framed(std::string framed, common::MemoryBudget::Reservation) override {
    sink_->add(std::move(framed));
    co_return common::Status{};
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<InMemoryConnection> inner_;
  std::shared_ptr<Sink> sink_;
};

// A request's way back: framed as "[text]" when `framed`, else values only.
class SinkReply final : public Reply {
 public:
  SinkReply(std::shared_ptr<Sink> sink, bool framed) : sink_(std::move(sink)), framed_(framed) {}
  void send(const json::Value& answer) override { sink_->add("value " + json::to_compact(answer)); }
  std::optional<Framing> framing() override {
    if (!framed_) return std::nullopt;
    return Framing{"[", "]"};
  }
  void send_framed(std::string framed, common::MemoryBudget::Reservation) override { sink_->add(std::move(framed)); }
  void drop() override {}
  bool wanted() const override { return true; }

 private:
  std::shared_ptr<Sink> sink_;
  bool framed_;
};

// An answer well over the size that leaves the loop, with bytes that need escapes.
json::Value big_result() {
  json::Value result = json::Value::object();
  result["text"] = "{\n  \"a\": \"" + std::string(kLargeMessageBytes, 'x') + "\"\n}";
  return result;
}

common::Task<McpResult<json::Value>> answer_of(std::string method) {
  if (method == "big") co_return big_result();
  co_return json::Value::object();
}

asio::awaitable<void> drive(std::shared_ptr<Session> session, std::shared_ptr<std::promise<void>> ended) {
  auto status = co_await session->handshake();
  const bool ready = status.has_value();
  if (ready) co_await session->serve();
  ended->set_value();
}

std::string request(int id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
         "}";
}

std::string compact_answer(int id, const json::Value& result) {
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = result;
  return json::to_compact(message);
}

enum class Way { Connection, FramedReply, ValueReply };

TEST(LargeMessages, AreWrittenAndReadOffTheLoop) {
  const std::string big_params = R"({"_meta":{"pad":")" + std::string(kLargeMessageBytes, 'p') + R"("}})";
  const struct Case {
    const char* name;
    std::string line;
    Way way;
    bool payload_executor;
    std::string handed_over;  // the one text handed to the way back
    std::size_t off_loop;     // functions run on the payload executor
  } cases[] = {
      {"large answer", request(2, "big"), Way::Connection, true, "<" + compact_answer(2, big_result()) + ">\n", 1},
      {"large answer through its reply", request(3, "big"), Way::FramedReply, true,
       "[" + compact_answer(3, big_result()) + "]", 1},
      {"reply that takes values only", request(4, "big"), Way::ValueReply, true,
       "value " + compact_answer(4, big_result()), 0},
      {"no payload executor", request(5, "big"), Way::FramedReply, false, "value " + compact_answer(5, big_result()),
       0},
      {"small answer", request(6, "small"), Way::FramedReply, true, "value " + compact_answer(6, json::Value::object()),
       0},
      {"large message read", request(7, "small", big_params), Way::FramedReply, true,
       "value " + compact_answer(7, json::Value::object()), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    CountingThread payload;
    auto sink = std::make_shared<Sink>();
    auto input = std::make_shared<InMemoryConnection>(io.get_executor());
    auto session = Session::create(
        [](std::string_view method, const json::Value&, const CallContext&) { return answer_of(std::string(method)); },
        std::make_shared<FramedConnection>(input, sink), std::make_shared<common::WorkLane>(),
        c.payload_executor ? payload.executor() : asio::any_io_executor());
    auto ended = std::make_shared<std::promise<void>>();
    auto serve_ended = ended->get_future();
    asio::co_spawn(io, drive(session, ended), asio::detached);
    input->push(request(1, "initialize"));
    input->push(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    if (c.way == Way::Connection)
      input->push(c.line);
    else
      input->push(Incoming{c.line, nullptr, nullptr, std::make_unique<SinkReply>(sink, c.way == Way::FramedReply)});
    const auto texts = sink->wait(1);
    input->close_input();
    EXPECT_EQ(serve_ended.wait_for(5s), std::future_status::ready);
    work.reset();
    loop.join();

    ASSERT_EQ(texts.size(), 1u);
    EXPECT_TRUE(texts[0] == c.handed_over) << texts[0].substr(0, 80);
    EXPECT_EQ(payload.finish(), c.off_loop);
    EXPECT_EQ(input->written().size(), 1u);  // the initialize answer alone went as a value
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp
