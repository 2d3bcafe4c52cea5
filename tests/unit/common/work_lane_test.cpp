#include "common/work_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;

// A caller that takes a place (or is refused), records what happened and keeps the
// place until `release` is set and the loop runs again.
struct Caller {
  std::string name;
  std::vector<std::string>* log;
  bool* release;
};

asio::awaitable<void> hold(WorkLane& lane, Caller caller) {
  auto place = co_await lane.enter();
  if (!place) {
    caller.log->push_back(caller.name + " refused");
    co_return;
  }
  caller.log->push_back(caller.name + " in");
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!*caller.release) {
    tick.expires_after(std::chrono::milliseconds(1));
    co_await tick.async_wait(asio::use_awaitable);
  }
  caller.log->push_back(caller.name + " out");
}

TEST(WorkLaneTest, HoldsAtMostTheBoundQueuesInOrderAndRefusesAFullQueueAtOnce) {
  asio::io_context loop;
  WorkLane lane({.max_in_flight = 2, .max_queued = 2, .one_owner = true});
  std::vector<std::string> log;
  bool release = false;
  for (const char* name : {"a", "b", "c", "d", "e"})
    asio::co_spawn(loop, hold(lane, {name, &log, &release}), asio::detached);
  for (int i = 0; i < 20; ++i) loop.poll();

  EXPECT_EQ(log, (std::vector<std::string>{"a in", "b in", "e refused"}));
  EXPECT_EQ(lane.running(), 2u);
  EXPECT_EQ(lane.queued(), 2u);

  release = true;
  loop.run();
  // Each freed place goes to the longest waiting caller.
  const std::vector<std::string> tail(log.begin() + 3, log.end());
  ASSERT_EQ(tail.size(), 6u);
  EXPECT_NE(std::find(tail.begin(), tail.end(), "c in"), tail.end());
  EXPECT_LT(std::find(tail.begin(), tail.end(), "c in"), std::find(tail.begin(), tail.end(), "d in"));
  EXPECT_EQ(lane.running(), 0u);
  EXPECT_EQ(lane.queued(), 0u);
}

TEST(WorkLaneTest, APlaceGoesBackWhenItsHolderEndsSoTheLaneIsNeverLost) {
  asio::io_context loop;
  WorkLane lane({.max_in_flight = 1, .max_queued = 0});
  int served = 0;
  auto once = [&]() -> asio::awaitable<void> {
    auto place = co_await lane.enter();
    if (place) ++served;
  };
  // One at a time, each after the last ended: none is refused.
  for (int i = 0; i < 100; ++i) {
    asio::co_spawn(loop, once(), asio::detached);
    loop.run();
    loop.restart();
  }
  EXPECT_EQ(served, 100);
  EXPECT_EQ(lane.running(), 0u);
}

}  // namespace
}  // namespace quorlan_mcp::common
