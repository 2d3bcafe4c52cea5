#include "common/work_lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  ~FairLaneTest() override { settle_all(); }

  // Lets every call end, those still waiting as soon as they get in.
  void settle_all() {
    for (auto& [name, release] : releases_) release->expires_at(asio::steady_timer::time_point::min());
    loop_.restart();
    loop_.run();
    releases_.clear();
    log_.clear();
  }

  // A new lane, once the calls on the last one ended.
  void make_lane(std::size_t places, std::size_t queue, bool one_owner = false) {
    settle_all();
    lane_ = std::make_unique<WorkLane>(
        WorkLane::Options{.max_in_flight = places, .max_queued = queue, .one_owner = one_owner});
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

// How many of `log` went in, and how many were refused.
std::pair<std::size_t, std::size_t> tally(const Log& log) {
  const auto count = [&](std::string_view end) {
    return static_cast<std::size_t>(std::ranges::count_if(log, [&](const std::string& l) { return l.ends_with(end); }));
  };
  return {count(" in"), count(" refused")};
}

TEST_F(FairLaneTest, AnotherOwnerStartsAtOnceWhileOneOrTwoOwnersFillWhatTheyMay) {
  // The default lane: 512 places, 128 of them kept for owners holding none; a queue
  // of 1,024, shared as max_queued / (owners waiting + 1), rounded up.
  struct Case {
    const char* name;
    std::vector<std::string> rounds;  // the fillers' calls, in this order, repeated
    std::size_t running_a, queued_a, running_b, queued_b;
  };
  const Case cases[] = {
      {"one owner", {"a"}, 384, 512, 0, 0},
      {"two owners, one after the other", {"a", "b"}, 384, 512, 1, 342},
      {"two owners, in turn", {"ab"}, 192, 342, 192, 342},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_lane(512, 1024);
    int n = 0;
    for (const auto& round : c.rounds) {
      // Each round calls 2,000 times, more than any owner may hold and queue.
      for (int i = 0; i < 2000; ++i)
        for (const char owner : round) call(std::string(1, owner), n + i, n + i);
      n += 2000;
    }
    EXPECT_EQ(lane().running("a"), c.running_a);
    EXPECT_EQ(lane().queued("a"), c.queued_a);
    EXPECT_EQ(lane().running("b"), c.running_b);
    EXPECT_EQ(lane().queued("b"), c.queued_b);
    // What they may not hold or queue is refused at once.
    EXPECT_EQ(call("a", n, n), (Log{"a" + std::to_string(n) + " refused"}));

    // A third owner takes a kept place at once; so does a fourth.
    EXPECT_EQ(call("c", 1, 1), (Log{"c1 in"}));
    EXPECT_EQ(call("d", 1, 1), (Log{"d1 in"}));
    // Its next calls wait, in the room the fillers left in the queue.
    EXPECT_EQ(call("c", 2, 3), Log{});
    EXPECT_EQ(lane().queued("c"), 2u);
  }
}

TEST_F(FairLaneTest, AnOwnerAloneHoldsTheSharedPlacesOrAllOfALaneOfOneOwner) {
  struct Case {
    bool one_owner;
    std::size_t places, queue;  // what the owner alone may hold and queue
  };
  for (const auto& c : {Case{false, 384, 512}, Case{true, 512, 1024}}) {
    SCOPED_TRACE(c.one_owner ? "one owner" : "shared");
    make_lane(512, 1024, c.one_owner);
    EXPECT_EQ(tally(call("a", 1, 200)), std::make_pair(std::size_t{200}, std::size_t{0}));
    EXPECT_EQ(tally(call("a", 201, 2000)), std::make_pair(c.places - 200, 2000 - c.places - c.queue));
    EXPECT_EQ(lane().running("a"), c.places);
    EXPECT_EQ(lane().queued("a"), c.queue);
  }
}

TEST_F(FairLaneTest, KeptPlacesGoOnlyToOwnersHoldingNone) {
  make_lane(4, 6);  // one place kept, three shared
  EXPECT_EQ(call("a", 1, 7), (Log{"a1 in", "a2 in", "a3 in", "a7 refused"}));  // a queues half
  EXPECT_EQ(call("b", 1, 4), (Log{"b1 in", "b4 refused"}));                    // b queues a third
  EXPECT_EQ(lane().queued(), 5u);

  // Three held in all: a freed place is kept for an owner holding none.
  EXPECT_EQ(release("a1"), Log{});
  EXPECT_EQ(call("c", 1, 1), (Log{"c1 in"}));
  EXPECT_EQ(release("c1"), Log{});
  // Under three, the owners waiting take turns.
  EXPECT_EQ(release("a2"), (Log{"a4 in"}));
  EXPECT_EQ(release("a3"), (Log{"b2 in"}));
  EXPECT_EQ(release("b1"), (Log{"a5 in"}));
  EXPECT_EQ(lane().running(), 3u);

  // An owner whose last place goes while it waits holds none: after the owner in
  // turn, it takes the kept place.
  make_lane(4, 12);
  for (const char* owner : {"v", "w", "x"}) call(owner, 1, 1);
  call("w", 2, 2);
  call("x", 2, 2);
  EXPECT_EQ(lane().queued(), 2u);
  EXPECT_EQ(release("x1"), (Log{"w2 in", "x2 in"}));
  EXPECT_EQ(lane().running(), 4u);
}

TEST_F(FairLaneTest, AnOwnerComesDownToHalfOfTheSharedPlacesWhileAnotherWaits) {
  make_lane(8, 16);  // two places kept, six shared
  EXPECT_EQ(tally(call("a", 1, 12)), std::make_pair(std::size_t{6}, std::size_t{0}));
  EXPECT_EQ(call("b", 1, 5), (Log{"b1 in"}));

  const std::vector<std::pair<std::string, Log>> steps = {
      {"a1", {}},         // seven held: the place is kept
      {"a2", {"b2 in"}},  // a holds 4 of the 6 shared: over half
      {"a3", {"b3 in"}},  // a holds 3: half
      {"a4", {"a7 in"}},  // b now holds half; a, under it, has its turn
      {"a5", {"a8 in"}},  //
      {"b1", {"b4 in"}},  // three each from here on
  };
  for (const auto& [name, expected] : steps) EXPECT_EQ(release(name), expected) << "after " << name;
  EXPECT_EQ(lane().running("a"), 3u);
  EXPECT_EQ(lane().running("b"), 3u);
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
