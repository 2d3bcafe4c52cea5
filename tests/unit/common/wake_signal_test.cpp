#include "common/wake_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WakeSignalTest : public ::testing::Test {
 protected:
  WakeSignalTest() : loop_([this] { io_.run(); }) {}
  ~WakeSignalTest() override {
    work_.reset();
    io_.stop();
  }

  // Whether a wait of at most `limit` was woken.
  bool wait(std::chrono::milliseconds limit) {
    auto woken = asio::co_spawn(io_, signal_.wait_until(Clock::now() + limit), asio::use_future);
    EXPECT_EQ(woken.wait_for(limit + 5s), std::future_status::ready);
    return woken.get();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  WakeSignal signal_{io_.get_executor()};
  std::jthread loop_;
};

TEST_F(WakeSignalTest, AWakeUpIsKeptForOneWaitAndAWaitWithoutOneEndsAtItsTime) {
  signal_.notify();
  signal_.notify();
  EXPECT_TRUE(wait(5s));
  const auto start = Clock::now();
  EXPECT_FALSE(wait(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST_F(WakeSignalTest, AWakeUpFromAnotherThreadEndsAWaitInProgress) {
  auto woken = asio::co_spawn(io_, signal_.wait_until(Clock::now() + 1h), asio::use_future);
  std::this_thread::sleep_for(20ms);
  signal_.notify();
  ASSERT_EQ(woken.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(woken.get());
}

// A wait that ended at its time must not leave the signal deaf: the wake-ups that
// come around the next wait's start, from another thread, all end it.
TEST_F(WakeSignalTest, WakeUpsAfterAWaitThatTimedOutAreNotLost) {
  constexpr int kRounds = 5000;
  std::atomic<int> round{0};
  std::jthread notifier([&](std::stop_token stop) {
    std::minstd_rand jitter(7);
    for (int seen = 1; seen <= kRounds && !stop.stop_requested();) {
      if (round.load() < seen) continue;
      // Up to 200 microseconds later, to land anywhere in the wait's start.
      const auto at = Clock::now() + std::chrono::nanoseconds(jitter() % 200'000);
      while (Clock::now() < at) {
      }
      signal_.notify();
      ++seen;
    }
  });
  int late = 0;
  for (int i = 1; i <= kRounds && late == 0; ++i) {
    EXPECT_FALSE(wait(0ms));
    round.store(i);  // the notifier gives its wake-up while the next wait starts
    const auto start = Clock::now();
    EXPECT_TRUE(wait(3s));
    if (Clock::now() - start >= 3s) ++late;  // woken by the time, not the wake-up
  }
  EXPECT_EQ(late, 0);
}

// Tearing down a stopped context abandons the waiter; a wake-up given by work that
// is destroyed after that must not touch it.
TEST(WakeSignalTeardown, AWakeUpWhileAStoppedContextIsTornDownIsHarmless) {
  std::optional<asio::io_context> io(std::in_place);
  asio::steady_timer{*io};  // the timers' service, made first, goes down after the signal's
  auto signal = std::make_shared<WakeSignal>(io->get_executor());
  asio::co_spawn(*io, [](std::shared_ptr<WakeSignal> s) -> asio::awaitable<void> { co_await s->wait(); }(signal),
                 asio::detached);
  struct NotifyOnExit {
    std::shared_ptr<WakeSignal> signal;
    ~NotifyOnExit() { signal->notify(); }
  };
  asio::co_spawn(
      *io,
      [](std::shared_ptr<WakeSignal> s) -> asio::awaitable<void> {
        NotifyOnExit on_exit{std::move(s)};
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        co_await timer.async_wait(asio::use_awaitable);
      }(signal),
      asio::detached);
  io->run_for(50ms);
  io->stop();
  signal.reset();  // the suspended coroutines hold it now
  io.reset();
  SUCCEED();
}

}  // namespace
}  // namespace quorlan_mcp::common
