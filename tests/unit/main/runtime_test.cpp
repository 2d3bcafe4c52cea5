#include "main/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <future>
#include <latch>
#include <new>
#include <ostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "common/call_on.hpp"

namespace quorlan_mcp::app {
namespace {

using namespace std::chrono_literals;

bool all_stopped(const common::LoopSet& loops) {
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const auto loop = loops.at(i);
    const auto* executor = loop.target<asio::io_context::executor_type>();
    if (executor == nullptr || !executor->context().stopped()) return false;
  }
  return true;
}

// Each loop sends steps to the blocking pool that return to the loop; the runtime goes
// while they are still queued there. The sanitizer build sees a step outlive its loop.
struct QueuedCase {
  const char* name;
  unsigned blocking_threads;
  // With a pool thread: a first step holds it until every loop has stopped, so the
  // steps behind it are still queued when the pool stops.
  bool hold_the_thread;
};

void PrintTo(const QueuedCase& c, std::ostream* out) { *out << c.name; }

class RuntimeTeardown : public ::testing::TestWithParam<QueuedCase> {};

TEST_P(RuntimeTeardown, WorkQueuedOnTheBlockingPoolGoesBeforeItsLoops) {
  const QueuedCase& c = GetParam();
  auto runtime = std::make_unique<Runtime>(2, c.blocking_threads);
  const auto loops = runtime->loops();
  if (c.hold_the_thread) {
    std::promise<void> holding;
    asio::post(runtime->blocking(), [&holding, loops] {
      holding.set_value();
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (!all_stopped(*loops) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    });
    holding.get_future().wait();
  }
  for (std::size_t i = 0; i < loops->size(); ++i) {
    for (int step = 0; step < 2; ++step) {
      asio::co_spawn(
          loops->at(i),
          [blocking = runtime->blocking()]() -> asio::awaitable<void> {
            (void)co_await common::call_on(blocking, [] { return 1; });
            (void)co_await common::call_on(blocking, [] { return 2; });
          },
          asio::detached);
    }
    // Runs after the steps' coroutines reached the pool: a loop runs its queue in order.
    std::promise<void> reached;
    asio::post(loops->at(i), [&reached] { reached.set_value(); });
    reached.get_future().wait();
  }
  runtime.reset();
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Runtime, RuntimeTeardown,
                         ::testing::Values(QueuedCase{"NoPoolThread", 0, false},
                                           QueuedCase{"PoolThreadBusy", 1, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

asio::awaitable<common::Status> nothing() { co_return common::Status{}; }

// A runtime whose threads cannot all start fails with the system's reason, after
// stopping and joining those that did (their loops and the pool would run for ever).
TEST(RuntimeStart, ThreadsThatCannotStartFailItAndTheOthersStop) {
  constexpr unsigned kLoops = 2;
  constexpr unsigned kPoolThreads = 3;
  for (const unsigned failing : {0u, 1u, kLoops, kLoops + kPoolThreads - 1}) {
    SCOPED_TRACE("thread " + std::to_string(failing) + " cannot start");
    std::atomic<unsigned> started{0};
    std::atomic<unsigned> running{0};
    const StartThread start = [&](std::function<void()> body) {
      if (started++ == failing) throw std::system_error(EAGAIN, std::generic_category(), "thread");
      return std::jthread([&running, body = std::move(body)] {
        ++running;
        body();
        --running;
      });
    };
    auto runtime = Runtime::create(kLoops, kPoolThreads, start);
    ASSERT_FALSE(runtime.has_value());
    EXPECT_NE(runtime.error().message().find("Resource temporarily unavailable"), std::string::npos)
        << runtime.error().message();
    EXPECT_EQ(started.load(), failing + 1);
    EXPECT_EQ(running.load(), 0u);
  }
  // With every thread started, the runtime runs.
  auto runtime = Runtime::create(kLoops, kPoolThreads);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_TRUE((*runtime)->block_on(nothing()).has_value());
}

asio::awaitable<common::Status> round_trip_through_pool(asio::any_io_executor blocking) {
  const int answer = co_await common::call_on(blocking, [] { return 42; });
  co_return answer == 42 ? common::Status{} : common::fail("wrong answer");
}

// A handler that throws (an allocation that failed where nothing caught it) ends its
// own work; its loop or pool thread logs it and goes on.
TEST(RuntimeFailures, AHandlerThatThrowsLeavesEveryThreadServing) {
  constexpr unsigned kLoops = 2;
  constexpr unsigned kPoolThreads = 2;
  auto runtime = Runtime::create(kLoops, kPoolThreads);
  ASSERT_TRUE(runtime.has_value());
  Runtime& rt = **runtime;
  std::atomic<unsigned> thrown{0};
  const auto throwing = [&thrown] {
    ++thrown;
    throw std::bad_alloc();
  };
  for (unsigned round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < rt.loops()->size(); ++i) asio::post(rt.loops()->at(i), throwing);
    for (unsigned i = 0; i < kPoolThreads; ++i) asio::post(rt.blocking(), throwing);
  }
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (thrown.load() < 3 * (kLoops + kPoolThreads) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(thrown.load(), 3 * (kLoops + kPoolThreads));
  EXPECT_TRUE(rt.block_on(round_trip_through_pool(rt.blocking())).has_value());
  // Every pool thread is still there: as many steps as threads meet at once.
  std::latch met(kPoolThreads);
  std::atomic<unsigned> together{0};
  for (unsigned i = 0; i < kPoolThreads; ++i)
    asio::post(rt.blocking(), [&met, &together, until] {
      met.count_down();
      while (!met.try_wait() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      if (met.try_wait()) ++together;
    });
  while (together.load() < kPoolThreads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(together.load(), kPoolThreads);
  std::atomic<unsigned> ran{0};
  for (std::size_t i = 0; i < rt.loops()->size(); ++i) asio::post(rt.loops()->at(i), [&ran] { ++ran; });
  while (ran.load() < kLoops && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), kLoops);
}

}  // namespace
}  // namespace quorlan_mcp::app
