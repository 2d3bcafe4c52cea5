// A session lives on the event loop of the connection that opened it; a request that
// arrives on another loop reaches it there, and its answer comes back to that loop.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/streamable_http_service.hpp"

namespace quorlan_mcp::mcp {
namespace {

using namespace std::chrono_literals;

// An io_context whose teardown can be started before it goes.
struct Context : asio::io_context {
  using asio::io_context::io_context;
  using asio::execution_context::shutdown;
};

// One io_context run by one thread.
struct Loop {
  Context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::jthread thread{[this] { io.run(); }};
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  ~Loop() { stop(); }
};

// Work left on one loop holds objects of the other: both are stopped and torn down
// before either goes.
struct TearDownTogether {
  Loop& first;
  Loop& second;
  ~TearDownTogether() {
    first.stop();
    second.stop();
    first.io.shutdown();
    second.io.shutdown();
  }
};

struct Answer {
  std::vector<std::string> pieces;
  bool read_on_arriving_loop = true;
};

// Hands `request` in from the loop it runs on and reads the answer's stream there.
asio::awaitable<Answer> post(StreamableHttpService& service, McpHttpRequest request) {
  const auto arriving = request.loop;
  Answer answer;
  auto response = service.handle(std::move(request));
  if (!response.events) co_return answer;
  while (auto piece = co_await response.events->next()) {
    answer.read_on_arriving_loop =
        answer.read_on_arriving_loop && arriving.target<asio::io_context::executor_type>()->running_in_this_thread();
    answer.pieces.emplace_back(piece->unsent());
  }
  co_return answer;
}

// Counts the calls, and those that ran on `opener`.
common::Task<McpResult<json::Value>> answer(std::string method, asio::io_context& opener, std::atomic<int>& calls,
                                            std::atomic<int>& on_opener) {
  ++calls;
  if (opener.get_executor().running_in_this_thread()) ++on_opener;
  if (method == "initialize") co_return json::Value{{"protocolVersion", "2025-11-25"}};
  co_return json::Value{{"pong", true}};
}

McpHttpRequest request(std::string body, const asio::any_io_executor& loop, std::optional<std::string> session = {}) {
  McpHttpRequest r;
  r.method = "POST";
  r.headers = {{"Host", "localhost"},
               {"Accept", "application/json, text/event-stream"},
               {"Content-Type", "application/json"}};
  if (session) r.headers.emplace_back("Mcp-Session-Id", *session);
  r.body = std::move(body);
  r.owner = "7";
  r.loop = loop;
  return r;
}

TEST(SessionLoopsTest, RequestFromAnotherLoopRunsOnTheSessionsLoopAndAnswersOnItsOwn) {
  Loop opener;
  Loop other;
  const TearDownTogether teardown{opener, other};
  asio::thread_pool blocking(1);
  std::atomic<int> calls{0};
  std::atomic<int> calls_on_opener{0};
  StreamableHttpConfig config;
  config.allowed_hosts = {"localhost"};
  auto service = StreamableHttpService::create(
      config,
      [&]() -> RequestHandler {
        return [&](std::string_view method, const json::Value&, const CallContext&) {
          return answer(std::string(method), opener.io, calls, calls_on_opener);
        };
      },
      // The service's own executor is the other loop: the opener's request decides.
      other.io.get_executor(), blocking.get_executor(), std::make_shared<common::WorkLane>());

  auto send = [&](Loop& loop, std::string body, std::optional<std::string> session = {}) {
    auto future = asio::co_spawn(loop.io, post(*service, request(std::move(body), loop.io.get_executor(), session)),
                                 asio::use_future);
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready) << "no answer";
    return future.get();
  };

  // Opened from the first loop: the session id comes back in the headers.
  auto opened = service->handle(request(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
      opener.io.get_executor()));
  ASSERT_EQ(opened.status, 200u);
  std::string session;
  for (const auto& [name, value] : opened.headers)
    if (name == "Mcp-Session-Id") session = value;
  ASSERT_FALSE(session.empty());
  opened.events.reset();
  EXPECT_EQ(send(other, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session).pieces.size(), 0u);

  // Requests arrive from the other loop, several in a row.
  for (int id = 1; id <= 3; ++id) {
    const auto answer =
        send(other, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"whoami"})", session);
    std::string text;
    for (const auto& piece : answer.pieces) text += piece;
    EXPECT_NE(text.find(R"("id":)" + std::to_string(id)), std::string::npos) << text;
    EXPECT_NE(text.find(R"("pong":true)"), std::string::npos) << text;
    EXPECT_TRUE(answer.read_on_arriving_loop);
  }
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(calls_on_opener.load(), 4);
  service->close_all();
}

}  // namespace
}  // namespace quorlan_mcp::mcp
