// A cancel that comes while a large answer is being written on standard output (the
// answer larger than the pipe holds, the client not reading yet) does not cut it:
// every line is one message, and the next call's answer follows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/session.hpp"
#include "mcp/stdio_connection.hpp"
#include "support/counting_thread.hpp"

namespace quorlan_mcp::mcp {
namespace {

using namespace std::chrono_literals;

// "big" is answered with a text of `size` bytes; "next" tells the test it has begun.
common::Task<McpResult<json::Value>> answer(std::string method, std::size_t size,
                                            std::shared_ptr<std::promise<void>> next_began) {
  json::Value result = json::Value::object();
  if (method == "big") result["text"] = std::string(size, 'x');
  if (method == "next") next_began->set_value();
  co_return result;
}

asio::awaitable<void> run(std::shared_ptr<Session> session) {
  auto ready = co_await session->handshake();
  if (ready) co_await session->serve();
}

void write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    ASSERT_GT(n, 0);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lines of a pipe, each waited for at most 10 s.
struct Lines {
  int fd;
  std::string pending;

  std::optional<std::string> next() {
    while (true) {
      if (const auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 10'000) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

// Whether the pipe holds unread bytes within 10 s.
bool begun(int fd) {
  for (int i = 0; i < 10'000; ++i) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

struct Stopper {
  asio::io_context& io;
  ~Stopper() { io.stop(); }
};

std::string call(int id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"("})";
}

TEST(StdioWholeLines, ACancelWhileALargeAnswerIsWrittenCutsNothing) {
  const struct Case {
    const char* name;
    std::size_t size;
    bool payload_executor;  // the answer written on the pool, then handed over framed
  } cases[] = {
      {"answer written on the loop", 100'000, false},
      {"answer written on the pool", 2 * kLargeMessageBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::fcntl(out[1], F_SETPIPE_SZ, 65536);  // smaller than either answer
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    quorlan_test::CountingThread payload;
    auto next_began = std::make_shared<std::promise<void>>();
    auto connection = std::make_shared<StdioConnection>(io.get_executor(), in[0], out[1]);
    auto session = Session::create(
        [size = c.size, next_began](std::string_view method, const json::Value&, const CallContext&) {
          return answer(std::string(method), size, next_began);
        },
        connection, std::make_shared<common::WorkLane>(),
        c.payload_executor ? payload.executor() : asio::any_io_executor());
    auto served = asio::co_spawn(io, run(session), asio::use_future);
    // One loop thread: the cancel reaches the call before the next call begins.
    std::jthread loop([&io] { io.run(); });
    const Stopper stopper{io};  // on a failed assertion: the loop ends, and its thread with it

    Lines lines{out[0], {}};
    write_line(in[1], call(1, "initialize"));
    write_line(in[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    ASSERT_TRUE(lines.next().has_value());  // the initialize answer
    write_line(in[1], call(2, "big"));
    ASSERT_TRUE(begun(out[0]));  // the answer's first bytes are out; the rest waits for the reader
    write_line(in[1], R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    write_line(in[1], call(3, "next"));
    ASSERT_EQ(next_began->get_future().wait_for(10s), std::future_status::ready);

    std::vector<json::Value> answers;
    for (int i = 0; i < 2; ++i) {
      const auto line = lines.next();
      ASSERT_TRUE(line.has_value()) << "answer " << i;
      auto message = json::parse(*line);
      ASSERT_TRUE(message.has_value()) << "line " << i << " is not one message: " << line->substr(0, 80) << "...";
      answers.push_back(std::move(*message));
    }
    EXPECT_EQ(answers[0]["id"], 2);
    EXPECT_EQ(answers[0]["result"]["text"].get<std::string>().size(), c.size);
    EXPECT_EQ(answers[1]["id"], 3);

    ::close(in[1]);
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
    work.reset();
    loop.join();
    EXPECT_TRUE(lines.pending.empty());
    connection.reset();
    session.reset();
    ::close(in[0]);
    ::close(out[0]);
    ::close(out[1]);
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp
