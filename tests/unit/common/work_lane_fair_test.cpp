#include "common/work_lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;
using Log = std::vector<std::string>;

// Enters the lane as `owner`, notes "<name> in" or "<name> refused", and holds the
// place until `release` is cancelled.
Task<void> hold(WorkLane& lane, std::string owner, std::string name, asio::steady_timer& release, Log& log) {
  const auto place = co_await lane.enter(std::move(owner));
  log.push_back(name + (place ? " in" : " refused"));
  if (place) (void)co_await release.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Calls named "<owner><n>" on one event loop, each holding its place until released.
class FairLaneTest : public ::testing::Test {
 protected:
  // Lets every call end, those still waiting as soon as they get in.
  ~FairLaneTest() override {
    for (auto& [name, release] : releases_) release->expires_at(asio::steady_timer::time_point::min());
    loop_.restart();
    loop_.run();
  }

  void make_lane(std::size_t places, std::size_t queue) {
    lane_ = std::make_unique<WorkLane>(WorkLane::Options{.max_in_flight = places, .max_queued = queue});
  }

  // Starts the calls and lets the loop settle; returns what they logged.
  Log call(const std::string& owner, int from, int to) {
    for (int n = from; n <= to; ++n) {
      const std::string name = owner + std::to_string(n);
      auto& release = releases_[name] = std::make_unique<asio::steady_timer>(loop_);
      release->expires_at(asio::steady_timer::time_point::max());
      asio::co_spawn(loop_, hold(*lane_, owner, name, *release, log_), asio::detached);
    }
    return settle();
  }

  Log release(const std::string& name) {
    releases_.at(name)->cancel();
    return settle();
  }

  Log settle() {
    loop_.restart();
    while (loop_.poll() > 0) {}
    return std::exchange(log_, {});
  }

  WorkLane& lane() { return *lane_; }

 private:
  asio::io_context loop_;
  std::unique_ptr<WorkLane> lane_;
  std::map<std::string, std::unique_ptr<asio::steady_timer>> releases_;
  Log log_;
};

TEST_F(FairLaneTest, AnotherOwnerIsAdmittedAndServedFirstWhileOneOwnerFillsTheLane) {
  make_lane(4, 4);
  // Alone, an owner takes every place and the whole queue.
  EXPECT_EQ(call("a", 1, 9), (Log{"a1 in", "a2 in", "a3 in", "a4 in", "a9 refused"}));
  EXPECT_EQ(lane().running("a"), 4u);
  EXPECT_EQ(lane().queued("a"), 4u);

  // Another owner still queues half of the queue; the first one gets no more.
  EXPECT_EQ(call("b", 1, 3), (Log{"b3 refused"}));
  EXPECT_EQ(call("a", 10, 10), (Log{"a10 refused"}));
  EXPECT_EQ(lane().queued(), 6u);

  // Freed places go to the other owner, ahead of the calls queued before it.
  EXPECT_EQ(release("a1"), (Log{"b1 in"}));
  EXPECT_EQ(release("a2"), (Log{"b2 in"}));
  EXPECT_EQ(release("a3"), (Log{"a5 in"}));
  // The other owner queues its half again; the first one, over its half, no more.
  EXPECT_EQ(call("b", 4, 6), (Log{"b6 refused"}));
  EXPECT_EQ(call("a", 11, 11), (Log{"a11 refused"}));
}

TEST_F(FairLaneTest, AnOwnerComesDownToHalfOfThePlacesWhileAnotherWaits) {
  make_lane(4, 8);
  EXPECT_EQ(call("a", 1, 12), (Log{"a1 in", "a2 in", "a3 in", "a4 in"}));
  EXPECT_EQ(call("b", 1, 5), (Log{"b5 refused"}));

  const std::vector<std::pair<std::string, Log>> steps = {
      {"a1", {"b1 in"}},  // a holds 3 of 4: over half
      {"a2", {"b2 in"}},  // a holds 2: half
      {"a3", {"a5 in"}},  // b now holds half; a, under it, has its turn
      {"a4", {"a6 in"}},  //
      {"b1", {"b3 in"}},  // two each from here on
      {"a5", {"a7 in"}},  //
  };
  for (const auto& [name, expected] : steps) {
    EXPECT_EQ(release(name), expected) << "after " << name;
    EXPECT_LE(lane().running("a"), 3u);
  }
  EXPECT_EQ(lane().running("a"), 2u);
  EXPECT_EQ(lane().running("b"), 2u);
}

TEST_F(FairLaneTest, WaitingOwnersAreServedInTurn) {
  make_lane(1, 100);
  call("x", 1, 1);
  call("a", 1, 3);
  call("b", 1, 2);
  call("c", 1, 1);
  Log order;
  for (const char* name : {"x1", "a1", "b1", "c1", "a2", "b2", "a3"}) {
    const Log step = release(name);
    order.insert(order.end(), step.begin(), step.end());
  }
  EXPECT_EQ(order, (Log{"a1 in", "b1 in", "c1 in", "a2 in", "b2 in", "a3 in"}));
  EXPECT_EQ(lane().running(), 0u);
  EXPECT_EQ(lane().queued(), 0u);
}

// Enters as `owner` (none: the lane's anonymous caller) and holds the place a moment.
Task<void> work(WorkLane& lane, std::optional<std::string> owner, std::atomic<int>& now, std::atomic<int>& peak,
                std::atomic<int>& served) {
  std::optional<WorkLane::Place> place;
  if (owner)
    place = co_await lane.enter(std::move(*owner));
  else
    place = co_await lane.enter();
  if (!place) co_return;
  const int inside = ++now;
  for (int seen = peak.load(); inside > seen && !peak.compare_exchange_weak(seen, inside);) {}
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(100));
  co_await pause.async_wait(asio::use_awaitable);
  --now;
  ++served;
}

TEST(WorkLaneOwnersTest, CallersOnManyThreadsShareOneBoundAndNoneIsLost) {
  // Callers without an owner, and callers of five owners.
  for (const int owners : {0, 5}) {
    asio::io_context loop;
    WorkLane lane({.max_in_flight = 4, .max_queued = 10'000});
    std::atomic<int> now{0}, peak{0}, served{0};
    for (int i = 0; i < 400; ++i) {
      std::optional<std::string> owner;
      if (owners > 0) owner = "user:" + std::to_string(i % owners);
      asio::co_spawn(loop, work(lane, std::move(owner), now, peak, served), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { loop.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(served.load(), 400) << owners;
    EXPECT_LE(peak.load(), 4) << owners;
    EXPECT_EQ(lane.running(), 0u) << owners;
    EXPECT_EQ(lane.queued(), 0u) << owners;
  }
}

}  // namespace
}  // namespace quorlan_mcp::common
