#include "common/work_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_sync.hpp"

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A lane of `limit` places whose queue never fills.
std::shared_ptr<WorkLane> with_places(std::size_t limit) {
  return std::make_shared<WorkLane>(
      WorkLane::Options{.max_in_flight = limit, .max_queued = std::numeric_limits<std::size_t>::max()});
}

// Enters the lane and notes it in `order` (the id, or minus the id when refused);
// then holds the place until `release` goes off.
Task<void> visit(WorkLane& lane, int id, std::chrono::milliseconds patience, asio::steady_timer& release,
                         std::vector<int>& order) {
  const auto place = co_await lane.enter(patience);
  order.push_back(place ? id : -id);
  if (place) (void)co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Lets the place go after `hold`.
Task<void> visit_for(WorkLane& lane, int id, std::chrono::milliseconds patience,
                             std::chrono::milliseconds hold, std::vector<int>& order) {
  asio::steady_timer release(co_await asio::this_coro::executor, hold);
  co_await visit(lane, id, patience, release, order);
}

// Ticks five times, notes how many wait, then lets `release` go off.
Task<void> tick_then_release(const WorkLane& lane, int& ticks, std::size_t& seen_waiting,
                                     asio::steady_timer& release) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (; ticks < 5; ++ticks) {
    tick.expires_after(1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  seen_waiting = lane.queued();
  release.cancel();
}

// Enters the lane, notes whether it got a place and on which thread it went on.
Task<void> enter_and_note(WorkLane& lane, bool& admitted, std::thread::id& resumed_on) {
  admitted = (co_await lane.enter(10s)).has_value();
  resumed_on = std::this_thread::get_id();
}

TEST(WorkLaneDeadlineTest, WaitersGetThePlaceInTurnOrGiveUpAtTheirDeadline) {
  const auto lane = with_places(1);
  asio::io_context loop;
  std::vector<int> order;
  asio::co_spawn(loop, visit_for(*lane, 1, 5s, 300ms, order), asio::detached);
  asio::co_spawn(loop, visit_for(*lane, 2, 5s, 10ms, order), asio::detached);
  asio::co_spawn(loop, visit_for(*lane, 3, 30ms, 10ms, order), asio::detached);  // gives up while 1 holds
  asio::co_spawn(loop, visit_for(*lane, 4, 5s, 10ms, order), asio::detached);
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, -3, 2, 4}));
  EXPECT_EQ(lane->running(), 0u);
  EXPECT_EQ(lane->queued(), 0u);
}

TEST(WorkLaneDeadlineTest, LimitPlacesAtOnceAndAtLeastOne) {
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    const auto lane = with_places(limit);
    std::vector<std::optional<WorkLane::Place>> held;
    for (std::size_t i = 0; i < std::max<std::size_t>(limit, 1); ++i) {
      held.push_back(quorlan_test::run_sync(lane->enter(0ms)));
      ASSERT_TRUE(held.back()) << limit;
    }
    EXPECT_FALSE(quorlan_test::run_sync(lane->enter(0ms))) << limit;
    held.pop_back();
    EXPECT_TRUE(quorlan_test::run_sync(lane->enter(0ms))) << limit;
  }
}

// A thousand waiters on an event loop run by one thread: the loop goes on with other
// work while they wait, and they go in turn once the place comes free.
TEST(WorkLaneDeadlineTest, WaitersHoldNoThread) {
  constexpr int kWaiters = 1000;
  const auto lane = with_places(1);
  asio::io_context loop;
  asio::steady_timer release(loop, asio::steady_timer::time_point::max());
  std::vector<int> order;
  asio::co_spawn(loop, visit(*lane, 0, 5s, release, order), asio::detached);
  for (int id = 1; id <= kWaiters; ++id)
    asio::co_spawn(loop, visit_for(*lane, id, 30s, 0ms, order), asio::detached);

  std::size_t seen_waiting = 0;
  int ticks = 0;
  asio::co_spawn(loop, tick_then_release(*lane, ticks, seen_waiting, release), asio::detached);
  loop.run();

  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(seen_waiting, static_cast<std::size_t>(kWaiters));
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kWaiters + 1));
  for (int id = 0; id <= kWaiters; ++id) EXPECT_EQ(order[static_cast<std::size_t>(id)], id);
}

// A place given back on one event loop resumes a waiter of another loop on that
// loop's own thread.
TEST(WorkLaneDeadlineTest, WaiterResumesOnItsOwnLoop) {
  const auto lane = with_places(1);
  auto held = quorlan_test::run_sync(lane->enter(0ms));
  ASSERT_TRUE(held);

  asio::io_context other;
  std::thread::id resumed_on;
  bool admitted = false;
  asio::co_spawn(other, enter_and_note(*lane, admitted, resumed_on), asio::detached);
  std::thread::id loop_thread;
  std::thread runner([&] {
    loop_thread = std::this_thread::get_id();
    other.run();
  });
  while (lane->queued() == 0) std::this_thread::sleep_for(1ms);
  held.reset();
  runner.join();
  EXPECT_TRUE(admitted);
  EXPECT_EQ(resumed_on, loop_thread);
  EXPECT_EQ(lane->running(), 0u);
}

// A waiter whose event loop ends leaves the queue: the place goes to nobody.
TEST(WorkLaneDeadlineTest, WaiterOfAnEndedLoopLeavesTheQueue) {
  const auto lane = with_places(1);
  auto held = quorlan_test::run_sync(lane->enter(0ms));
  bool admitted = false;
  std::thread::id resumed_on;
  {
    asio::io_context loop;
    asio::co_spawn(loop, enter_and_note(*lane, admitted, resumed_on), asio::detached);
    loop.poll();
    ASSERT_EQ(lane->queued(), 1u);
  }
  EXPECT_EQ(lane->queued(), 0u);
  EXPECT_FALSE(admitted);
  held.reset();
  EXPECT_EQ(lane->running(), 0u);
}

}  // namespace
}  // namespace quorlan_mcp::common
