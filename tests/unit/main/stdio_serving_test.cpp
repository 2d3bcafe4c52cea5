// The stdio road serves until its input ends or the signal to stop comes; a failure
// of serving ends it with the error at once, whatever the signal does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "main/stdio_service.hpp"
#include "mcp/session.hpp"

namespace quorlan_mcp::app {
namespace {

using namespace std::chrono_literals;

// Chooses how ScriptedInput::read behaves: end input at once, wait an hour, or throw bad_alloc or
// runtime_error.
enum class Input { Ends, Waits, RunsOutOfMemory, Breaks };

// Waits an hour unless cancelled.
asio::awaitable<void> an_hour() {
  // The timer runs on the coroutine's own executor, the io_context the test drives.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

// A stop signal that completes as soon as it is awaited.
asio::awaitable<void> at_once() { co_return; }

class ScriptedInput final : public mcp::Connection {
 public:
  explicit ScriptedInput(Input input) : input_(input) {}

  // An exception thrown in this coroutine reaches whoever awaits read, which is how serving sees
  // the failure.
  asio::awaitable<std::optional<mcp::Incoming>> read() override {
    switch (input_) {
      case Input::Ends: co_return std::nullopt;
      case Input::Waits: co_await an_hour(); co_return std::nullopt;
      case Input::RunsOutOfMemory: throw std::bad_alloc();
      case Input::Breaks: throw std::runtime_error("the input broke");
    }
    // Reached only for a value outside the four enumerators.
    co_return std::nullopt;
  }
  // Writes succeed and are discarded.
  asio::awaitable<common::Status> write(const json::Value&) override { co_return common::Status{}; }
  void close() override {}

 private:
  Input input_;
};

TEST(StdioServing, EndsWithTheInputTheSignalOrTheFailure) {
  const struct Case {
    const char* name;
    Input input;
    bool stop_now;
    const char* error;  // empty: success
  } cases[] = {
      {"the input ends", Input::Ends, false, ""},
      {"the signal comes", Input::Waits, true, ""},
      {"memory runs out", Input::RunsOutOfMemory, false, "out of memory serving standard input"},
      {"the input breaks", Input::Breaks, false, "serving standard input failed: the input broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto session = mcp::Session::create({}, std::make_shared<ScriptedInput>(c.input),
                                        std::make_shared<common::WorkLane>());
    // The signal is immediate only for the signal case. Otherwise it waits an hour, so the input's
    // end or its failure must be what stops serving.
    auto stop = c.stop_now ? at_once() : an_hour();
    auto outcome = asio::co_spawn(io, serve_until_stopped(session, std::move(stop)), asio::use_future);
    // Five seconds is far short of the one-hour timers, so a ready future shows serving ended
    // without either timer running out.
    io.run_for(5s);
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    const common::Status status = outcome.get();
    // An empty error string marks a case expected to succeed.
    if (*c.error == '\0') {
      EXPECT_TRUE(status.has_value()) << status.error().full_text();
    } else {
      ASSERT_FALSE(status.has_value());
      // The full text carries the added context: bad_alloc becomes "out of memory serving standard
      // input", and other exceptions are prefixed with "serving standard input failed: ".
      EXPECT_EQ(status.error().full_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quorlan_mcp::app
