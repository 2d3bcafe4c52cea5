// Every request gets one answer, and serving goes on, when a large answer cannot be
// written or a large message cannot be read for want of memory: the answer's framing
// and the message's reading fail on the payload executor (a test hook throws
// std::bad_alloc there). Over the in-memory connection and over standard streams.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "allocation_hook.hpp"
#include "mcp/memory_connection.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_connection.hpp"
#include "support/counting_thread.hpp"
#include "support/temp_dir.hpp"

namespace quorlan_mcp::mcp {
namespace {

using namespace std::chrono_literals;

// "big" is answered with a result of 512 KiB; everything else with an empty object.
common::Task<McpResult<json::Value>> answer(std::string method) {
  json::Value result = json::Value::object();
  if (method == "big") result["text"] = std::string(512 * 1024, 'x');
  co_return result;
}

RequestHandler handler() {
  return [](std::string_view method, const json::Value&, const CallContext&) { return answer(std::string(method)); };
}

// Every large buffer fails to allocate.
PayloadWork failing(asio::any_io_executor executor) {
  PayloadWork work(std::move(executor));
  work.before_buffer = [](std::size_t bytes) {
    if (bytes >= kLargeMessageBytes) throw std::bad_alloc();
  };
  return work;
}

asio::awaitable<void> run(std::shared_ptr<Session> session) {
  auto ready = co_await session->handshake();
  if (ready) co_await session->serve();
}

const std::string kInitialize = R"({"jsonrpc":"2.0","id":0,"method":"initialize"})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kBefore = R"({"jsonrpc":"2.0","id":"before","method":"ping"})";
const std::string kAfter = R"({"jsonrpc":"2.0","id":"after","method":"ping"})";
// Large, with quotes and brackets in its string; its id after the large member.
const std::string kPad = R"({"pad":")" + std::string(kLargeMessageBytes, 'p') + R"(\"}]"})";

struct Case {
  const char* name;
  std::string message;  // sent between kBefore and kAfter
  json::Value id;       // of its answer
  int code;
};

const Case kCases[] = {
    {"an answer that cannot be framed", R"({"jsonrpc":"2.0","id":2,"method":"big"})", 2, McpError::kInternalError},
    {"a request that cannot be read", R"({"jsonrpc":"2.0","method":"ping","params":)" + kPad + R"(,"id":"r"})", "r",
     McpError::kInternalError},
    {"a message without an id that cannot be read", R"({"jsonrpc":"2.0","method":"x/y","params":)" + kPad + "}",
     nullptr, kParseError},
};

// One answer each to the requests before and after, and the case's error.
void expect_answers(const Case& c, const std::vector<json::Value>& answers) {
  ASSERT_EQ(answers.size(), 4u);  // initialize's answer too
  const auto count = [&](const json::Value& id) {
    return std::count_if(answers.begin(), answers.end(), [&](const json::Value& a) { return a["id"] == id; });
  };
  EXPECT_EQ(count("before"), 1);
  EXPECT_EQ(count("after"), 1);
  ASSERT_EQ(count(c.id), 1);
  for (const auto& a : answers) {
    if (a["id"] != c.id) continue;
    EXPECT_EQ(a["error"]["code"], c.code) << a;
    EXPECT_FALSE(a["error"]["message"].get<std::string>().empty());
  }
}

TEST(FailedPayloads, InMemory) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::jthread loop([&io] { io.run(); });
    quorlan_test::CountingThread payload;
    auto connection = std::make_shared<InMemoryConnection>(io.get_executor());
    auto session =
        Session::create(handler(), connection, std::make_shared<common::WorkLane>(), failing(payload.executor()));
    auto served = asio::co_spawn(io, run(session), asio::use_future);
    for (const std::string& line : {kInitialize, kInitialized, kBefore, c.message, kAfter}) connection->push(line);
    const auto answers = connection->wait_written(4);
    connection->close_input();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
    work.reset();
    loop.join();
    expect_answers(c, answers);
  }
}

// The answers over standard streams (a file in, a file out) to the handshake, kBefore,
// `message` and kAfter; the line buffer's allocations go through `before_line_buffer`,
// and every allocation from `failing_from` bytes on fails while the session serves.
std::vector<json::Value> answers_over_stdio(const std::string& message, bool failing_payloads,
                                            std::function<void(std::size_t)> before_line_buffer = {},
                                            std::size_t failing_from = SIZE_MAX) {
  const quorlan_test::TempDir dir("failed-payloads");
  std::string input;
  for (const std::string& line : {kInitialize, kInitialized, kBefore, message, kAfter}) input += line + "\n";
  const std::string in_path = dir.write("in", input);
  const std::string out_path = dir.write("out", "");
  const int in_fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(in_fd, 0);
  EXPECT_GE(out_fd, 0);
  {
    const web::testing::FailingAllocations failing_allocations(failing_from);
    asio::io_context io;
    quorlan_test::CountingThread payload;
    auto connection =
        std::make_shared<StdioConnection>(io.get_executor(), in_fd, out_fd, std::move(before_line_buffer));
    PayloadWork work = failing_payloads ? failing(payload.executor()) : PayloadWork(payload.executor());
    auto session = Session::create(handler(), connection, std::make_shared<common::WorkLane>(), std::move(work));
    auto served = asio::co_spawn(io, run(session), asio::use_future);
    io.run();
    served.get();
    connection->close();
  }
  ::close(in_fd);
  ::close(out_fd);
  std::ifstream out(out_path, std::ios::binary);
  std::vector<json::Value> answers;
  for (std::string line; std::getline(out, line);) {
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line.substr(0, 80);
    if (parsed) answers.push_back(std::move(*parsed));
  }
  return answers;
}

TEST(FailedPayloads, Stdio) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    expect_answers(c, answers_over_stdio(c.message, true));
  }
}

// A line read from standard input that memory runs out for is answered as a message
// that cannot be read, and the lines after it are served: a block of the line that
// cannot be made loses the line (the parse error); a whole line that cannot be joined
// is scanned for its id.
TEST(FailedPayloads, StdioLineBuffers) {
  const std::string large = R"({"jsonrpc":"2.0","method":"ping","params":{"pad":")" +
                            std::string(3 * 1024 * 1024 + 500 * 1024, 'p') + R"("},"id":"r"})";
  const struct {
    Case expected;
    std::size_t fails_from;  // line buffers of this size or more cannot be made
  } cases[] = {
      {{"a block of the line", large, nullptr, kParseError}, 1024 * 1024},
      {{"the joined line", large, "r", McpError::kInternalError}, 3 * 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.name);
    const auto fail = [limit = c.fails_from](std::size_t bytes) {
      if (bytes >= limit) throw std::bad_alloc();
    };
    expect_answers(c.expected, answers_over_stdio(c.expected.message, false, fail));
  }
}

// A request of 12 MiB, large for one string, whose line cannot be joined when every
// allocation from 5 MiB on fails: the scan of its pieces still finds its id.
TEST(FailedPayloads, StdioHugeRequestUnderAFailingAllocator) {
  const Case huge{"a request of 12 MiB",
                  R"({"jsonrpc":"2.0","method":"ping","params":{"pad":")" + std::string(12 * 1024 * 1024, 'p') +
                      R"("},"id":"r"})",
                  "r", McpError::kInternalError};
  expect_answers(huge, answers_over_stdio(huge.message, false, {}, 5 * 1024 * 1024));
}

// A line of blanks is no message, whatever memory it could not get: nothing answers it.
// A line that is blank but for its last byte is answered as one that cannot be read.
TEST(FailedPayloads, StdioBlankLinesGetNothing) {
  std::string blank(3 * 1024 * 1024 + 500 * 1024, ' ');
  for (std::size_t i = 0; i < blank.size(); i += 5) blank[i] = '\t';
  const struct {
    const char* name;
    std::string line;
    std::size_t fails_from;  // line buffers of this size or more cannot be made
    bool answered;
  } cases[] = {
      {"a block of a blank line", blank, 1024 * 1024, false},
      {"a blank line joined", blank, 3 * 1024 * 1024, false},
      {"a block of a line blank but its end", blank + "x", 1024 * 1024, true},
      {"a line blank but its end, joined", blank + "x", 3 * 1024 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fail = [limit = c.fails_from](std::size_t bytes) {
      if (bytes >= limit) throw std::bad_alloc();
    };
    const auto answers = answers_over_stdio(c.line, false, fail);
    if (c.answered) {
      expect_answers({c.name, c.line, nullptr, kParseError}, answers);
      continue;
    }
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["id"], 0);
    EXPECT_EQ(answers[1]["id"], "before");
    EXPECT_EQ(answers[2]["id"], "after");
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp
