#include "common/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Priority = MemoryBudget::Priority;

// A caller that asks for room, records the outcome and holds the room until
// `release` is set.
struct Ask {
  std::string name;
  std::size_t bytes;
  Priority priority = Priority::Working;
  std::chrono::milliseconds patience = 10s;
  std::string owner = "";
};

asio::awaitable<void> hold(MemoryBudget& budget, Ask ask, std::vector<std::string>* log, const bool* release) {
  auto room = co_await budget.reserve(ask.owner, ask.bytes, ask.priority, ask.patience);
  if (!room) {
    log->push_back(ask.name + " refused");
    co_return;
  }
  log->push_back(ask.name + " in");
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!*release) {
    tick.expires_after(1ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  log->push_back(ask.name + " out");
}

void poll(asio::io_context& loop) {
  for (int i = 0; i < 20; ++i) loop.poll();
}

asio::awaitable<void> reserve_into(MemoryBudget& budget, std::size_t bytes, Priority priority,
                                   std::optional<bool>* got) {
  auto room = co_await budget.reserve(bytes, priority);
  *got = room.has_value();
}

// reserve() run to its end on `loop`: whether room came.
bool run_reserve(asio::io_context& loop, MemoryBudget& budget, std::size_t bytes, Priority priority) {
  std::optional<bool> got;
  asio::co_spawn(loop, reserve_into(budget, bytes, priority, &got), asio::detached);
  while (!got) loop.run_one();
  return *got;
}

TEST(MemoryBudgetTest, WaitersGetRoomInTurnWhenItIsGivenBackAndTheBudgetEndsEmpty) {
  asio::io_context loop;
  MemoryBudget budget(100);
  std::vector<std::string> log;
  bool release_a = false, release_rest = false;
  asio::co_spawn(loop, hold(budget, {"a", 60}, &log, &release_a), asio::detached);
  asio::co_spawn(loop, hold(budget, {"b", 50}, &log, &release_rest), asio::detached);
  // Fits, but "b" waits ahead of it.
  asio::co_spawn(loop, hold(budget, {"c", 10}, &log, &release_rest), asio::detached);
  // More than the whole budget: refused at once, never queued.
  asio::co_spawn(loop, hold(budget, {"huge", 101}, &log, &release_rest), asio::detached);
  poll(loop);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "huge refused"}));
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_EQ(budget.waiting(), 2u);

  release_a = true;
  while (log.size() < 5) loop.run_one();
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "huge refused", "a out", "b in", "c in"}));
  EXPECT_EQ(budget.in_use(), 60u);

  release_rest = true;
  loop.run();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudgetTest, AWaiterWithoutRoomInTimeIsRefusedAndLetsThoseBehindItIn) {
  asio::io_context loop;
  MemoryBudget budget(100);
  std::vector<std::string> log;
  bool release = false;
  asio::co_spawn(loop, hold(budget, {"a", 80}, &log, &release), asio::detached);
  asio::co_spawn(loop, hold(budget, {"big", 50, Priority::Working, 20ms}, &log, &release), asio::detached);
  asio::co_spawn(loop, hold(budget, {"small", 20}, &log, &release), asio::detached);
  while (log.size() < 3) loop.run_one();
  // "small" fitted all along but waited its turn behind "big", which gave up.
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "big refused", "small in"}));
  release = true;
  loop.run();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudgetTest, IncomingPayloadsFillHalfAndWorkInProgressGoesFirst) {
  asio::io_context loop;
  MemoryBudget budget(100);
  std::vector<std::string> log;
  bool release_first = false, release_rest = false;
  asio::co_spawn(loop, hold(budget, {"work1", 55}, &log, &release_rest), asio::detached);
  // Bodies have half of the budget between them, whatever the work holds.
  asio::co_spawn(loop, hold(budget, {"body1", 40, Priority::Incoming}, &log, &release_first), asio::detached);
  asio::co_spawn(loop, hold(budget, {"body2", 20, Priority::Incoming, 0ms}, &log, &release_rest), asio::detached);
  // Over half of the budget: never an incoming payload, however patient.
  asio::co_spawn(loop, hold(budget, {"body3", 51, Priority::Incoming}, &log, &release_rest), asio::detached);
  poll(loop);
  EXPECT_EQ(log, (std::vector<std::string>{"work1 in", "body1 in", "body2 refused", "body3 refused"}));

  // With room for one of them, the waiting work goes before the waiting body.
  asio::co_spawn(loop, hold(budget, {"body4", 10, Priority::Incoming}, &log, &release_rest), asio::detached);
  asio::co_spawn(loop, hold(budget, {"work2", 45}, &log, &release_rest), asio::detached);
  poll(loop);
  EXPECT_EQ(budget.waiting(), 2u);
  release_first = true;
  while (log.size() < 6) loop.run_one();
  EXPECT_EQ(log[4], "body1 out");
  EXPECT_EQ(log[5], "work2 in");
  release_rest = true;
  loop.run();
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudgetTest, AReservationShrinksAndAbsorbsAnother) {
  MemoryBudget budget(100);
  auto room = budget.try_reserve(60);
  ASSERT_TRUE(room);
  EXPECT_FALSE(budget.try_reserve(50));
  room->shrink_to(20);
  EXPECT_EQ(budget.in_use(), 20u);
  {
    auto more = budget.try_reserve(50);
    ASSERT_TRUE(more);
    room->absorb(std::move(*more));
  }
  EXPECT_EQ(room->bytes(), 70u);
  EXPECT_EQ(budget.in_use(), 70u);
  MemoryBudget::Reservation moved = std::move(*room);
  room.reset();
  EXPECT_EQ(budget.in_use(), 70u);
  moved = MemoryBudget::Reservation{};
  EXPECT_EQ(budget.in_use(), 0u);
}

// Answers are read as they come: they take room only at once, pass callers waiting for
// room, and together never hold more than a quarter; what they give back is theirs again.
TEST(MemoryBudgetTest, AnswersTakeAQuarterAtMostNeverWaitAndPassWaiters) {
  asio::io_context loop;
  MemoryBudget budget(100);
  std::vector<std::string> log;
  bool release = false;
  asio::co_spawn(loop, hold(budget, {"work", 70}, &log, &release), asio::detached);
  asio::co_spawn(loop, hold(budget, {"waiting", 40}, &log, &release), asio::detached);
  poll(loop);
  ASSERT_EQ(budget.waiting(), 1u);

  auto first = budget.try_reserve(15, Priority::Answer);
  ASSERT_TRUE(first) << "an answer passes the waiting caller";
  EXPECT_FALSE(budget.try_reserve(11, Priority::Answer)) << "answers together: at most 25";
  auto second = budget.try_reserve(10, Priority::Answer);
  ASSERT_TRUE(second);
  EXPECT_FALSE(budget.try_reserve(1, Priority::Answer)) << "the whole budget is taken";
  second->shrink_to(5);
  EXPECT_TRUE(budget.try_reserve(5, Priority::Answer)) << "given back to the answers' share";
  EXPECT_FALSE(run_reserve(loop, budget, 26, Priority::Answer)) << "reserve() never waits for an answer";

  first.reset();
  second.reset();
  release = true;
  loop.run();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Owner "a" holds `a_kept` (and 40 more, given back below) and waits for 20 more; owner
// "b" then waits for 20. The room given back goes first to "b" while "a" holds half of
// its kind's share or more; an owner under half keeps its turn; an owner alone is
// served whatever it holds.
TEST(MemoryBudgetTest, RoomGoesPastAnOwnerHoldingHalfWhileAnotherWaits) {
  struct Case {
    const char* name;
    Priority priority;
    std::size_t a_kept, a_returned, ask;
    bool b_waits;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"working, a at half", Priority::Working, 50, 40, 20, true, {"b in", "a in"}},
      {"working, a under half", Priority::Working, 40, 50, 20, true, {"a in", "b in"}},
      {"incoming, a at half of the incoming share", Priority::Incoming, 25, 20, 10, true, {"b in", "a in"}},
      {"incoming, a under half", Priority::Incoming, 24, 21, 10, true, {"a in", "b in"}},
      {"working, a alone", Priority::Working, 50, 40, 20, false, {"a in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    MemoryBudget budget(100);
    std::vector<std::string> log;
    bool release = false;
    auto kept = budget.try_reserve("a", c.a_kept, c.priority);
    auto returned = budget.try_reserve("a", c.a_returned, c.priority);
    ASSERT_TRUE(kept && returned);
    asio::co_spawn(loop, hold(budget, {"a", c.ask, c.priority, 10s, "a"}, &log, &release), asio::detached);
    if (c.b_waits) asio::co_spawn(loop, hold(budget, {"b", c.ask, c.priority, 10s, "b"}, &log, &release), asio::detached);
    poll(loop);
    ASSERT_TRUE(log.empty());
    EXPECT_EQ(budget.waiting("a"), 1u);
    EXPECT_EQ(budget.waiting(), c.b_waits ? 2u : 1u);
    EXPECT_EQ(budget.in_use("a"), c.a_kept + c.a_returned);

    returned.reset();
    poll(loop);
    EXPECT_EQ(log, c.order);
    EXPECT_EQ(budget.in_use("a"), c.a_kept + c.ask);
    EXPECT_EQ(budget.in_use("b"), c.b_waits ? c.ask : 0u);

    release = true;
    kept.reset();
    loop.run();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
  }
}

// Room taken over from another owner's reservation counts for the one that takes it.
TEST(MemoryBudgetTest, AbsorbedRoomCountsForTheAbsorbingOwner) {
  MemoryBudget budget(100);
  auto mine = budget.try_reserve("a", 10);
  auto theirs = budget.try_reserve("b", 30);
  ASSERT_TRUE(mine && theirs);
  mine->absorb(std::move(*theirs));
  EXPECT_EQ(budget.in_use("a"), 40u);
  EXPECT_EQ(budget.in_use("b"), 0u);
  mine->shrink_to(0);
  EXPECT_EQ(budget.in_use(), 0u);
  // An emptied reservation takes the owner of what it absorbs next.
  auto more = budget.try_reserve("b", 5);
  ASSERT_TRUE(more);
  mine->absorb(std::move(*more));
  EXPECT_EQ(budget.in_use("b"), 5u);
  mine.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

asio::awaitable<void> reserve_for(MemoryBudget& budget, std::size_t bytes, std::chrono::milliseconds patience,
                                  std::optional<bool>* got) {
  auto room = co_await budget.reserve("a", bytes, Priority::Incoming, patience);
  *got = room.has_value();
}

// A cancelled wait ends at once, with nothing, without waiting for its patience, and
// those behind it move up.
TEST(MemoryBudgetTest, ACancelledWaitEndsAtOnceAndLeavesTheQueue) {
  asio::io_context loop;
  MemoryBudget budget(100);
  auto full = budget.try_reserve(50, Priority::Incoming);
  ASSERT_TRUE(full);
  asio::cancellation_signal signal;
  std::optional<bool> cancelled, behind;
  asio::co_spawn(loop, reserve_for(budget, 10, std::chrono::hours(1), &cancelled),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::co_spawn(loop, reserve_for(budget, 10, std::chrono::hours(1), &behind), asio::detached);
  poll(loop);
  ASSERT_EQ(budget.waiting(), 2u);

  signal.emit(asio::cancellation_type::terminal);
  poll(loop);  // runs what is ready, waits for no timer
  EXPECT_EQ(cancelled, false);
  EXPECT_FALSE(behind);
  EXPECT_EQ(budget.waiting(), 1u);

  full.reset();
  poll(loop);
  EXPECT_EQ(behind, true);
  loop.run();  // no timer is left behind: returns at once
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MemoryBudgetTest, CallersOnManyThreadsNeverHoldMoreThanTheBudget) {
  asio::io_context loop;
  MemoryBudget budget(100);
  std::atomic<std::size_t> now{0}, peak{0};
  std::atomic<int> served{0};
  auto work = [&](std::size_t bytes) -> asio::awaitable<void> {
    auto room = co_await budget.reserve(bytes, Priority::Working, 60s);
    if (!room) co_return;
    const std::size_t inside = now += bytes;
    for (std::size_t seen = peak.load(); inside > seen && !peak.compare_exchange_weak(seen, inside);) {}
    asio::steady_timer pause(co_await asio::this_coro::executor, 100us);
    co_await pause.async_wait(asio::use_awaitable);
    now -= bytes;
    ++served;
  };
  for (int i = 0; i < 300; ++i) asio::co_spawn(loop, work(10 + static_cast<std::size_t>(i % 5) * 10), asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { loop.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 300);
  EXPECT_LE(peak.load(), 100u);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace quorlan_mcp::common
