#include "common/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = MemoryBudget::Kind;
using Room = MemoryBudget::Reservation;

// What a caller got: nothing yet, room, or a refusal.
struct Outcome {
  std::optional<bool> got;
  std::optional<Room> room;
};

asio::awaitable<void> ask(MemoryBudget& budget, std::string owner, std::size_t bytes, std::chrono::milliseconds patience,
                          Outcome* out) {
  out->room = co_await budget.reserve(std::move(owner), bytes, Kind::Work, patience);
  out->got = out->room.has_value();
}

asio::awaitable<void> grow(MemoryBudget& budget, Room* room, std::size_t bytes, std::optional<bool>* got) {
  *got = co_await budget.grow(*room, bytes, 10s);
}

// Runs what is ready, waiting for no timer.
void poll(asio::io_context& loop) {
  for (int i = 0; i < 20; ++i) {
    loop.restart();
    loop.poll();
  }
}

void run_until(asio::io_context& loop, const std::function<bool()>& done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    loop.restart();
    loop.run_one_for(10ms);
  }
}

TEST(MemoryBudgetTest, ACallerThatFitsPassesAnotherOwnersWaiterAndTheWaiterComesInWhenRoomComesBack) {
  asio::io_context loop;
  MemoryBudget budget(100);
  auto held = budget.try_reserve("a", 60);
  ASSERT_TRUE(held);
  Outcome big, small;
  asio::co_spawn(loop, ask(budget, "b", 50, 10s, &big), asio::detached);
  poll(loop);
  EXPECT_FALSE(big.got);
  asio::co_spawn(loop, ask(budget, "c", 10, 10s, &small), asio::detached);
  poll(loop);
  EXPECT_EQ(small.got, true) << "a waiter that does not fit holds up nobody of another owner";
  EXPECT_FALSE(big.got);
  held.reset();
  poll(loop);
  EXPECT_EQ(big.got, true);
  EXPECT_EQ(budget.in_use(), 60u);
  big.room.reset();
  small.room.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// A caller that waits past its patience is refused only while other owners hold the
// room it needs; behind its own owner's room it waits on.
TEST(MemoryBudgetTest, PatienceEndsAWaitOnlyWhenOtherOwnersHoldTheRoom) {
  struct Case {
    const char* holder;
    bool served;
  };
  for (const Case c : {Case{"me", true}, Case{"other", false}}) {
    SCOPED_TRACE(c.holder);
    asio::io_context loop;
    MemoryBudget budget(100);
    auto held = budget.try_reserve(c.holder, 80);
    Outcome waiter, behind;
    asio::co_spawn(loop, ask(budget, "me", 50, 20ms, &waiter), asio::detached);
    asio::co_spawn(loop, ask(budget, "me", 30, 20ms, &behind), asio::detached);
    poll(loop);
    EXPECT_FALSE(behind.got) << "one owner's callers come in the order they asked";
    asio::steady_timer later(loop, 150ms);
    later.async_wait([&](auto) { held.reset(); });
    run_until(loop, [&] { return waiter.got && behind.got; });
    EXPECT_EQ(waiter.got, c.served);
    EXPECT_EQ(behind.got, c.served);
  }
}

// Seven slow holders fill most of the budget; a large caller asks for all it needs at
// once and small callers keep coming: the small ones take the free room meanwhile,
// and the large one comes in when a holder gives its room back.
TEST(MemoryBudgetTest, ALargeCallerAndSmallOnesBothProgressWhileTheBudgetIsNearlyFull) {
  asio::io_context loop;
  MemoryBudget budget(100);
  std::vector<Room> slow;
  for (int i = 0; i < 6; ++i) slow.push_back(*budget.try_reserve("slow" + std::to_string(i), 15));
  Outcome large;
  asio::co_spawn(loop, ask(budget, "large", 15, 10s, &large), asio::detached);
  poll(loop);
  EXPECT_FALSE(large.got);
  for (int round = 0; round < 3; ++round) {
    Outcome small;
    asio::co_spawn(loop, ask(budget, "small", 2, 10s, &small), asio::detached);
    poll(loop);
    EXPECT_EQ(small.got, true);
  }
  EXPECT_FALSE(large.got) << "4 free of 15";
  slow.pop_back();
  poll(loop);
  EXPECT_EQ(large.got, true) << "the room given back goes to the large caller, first in turn";
  Outcome small;
  asio::co_spawn(loop, ask(budget, "small", 2, 10s, &small), asio::detached);
  poll(loop);
  EXPECT_EQ(small.got, true);
}

TEST(MemoryBudgetTest, AGrowingRoomGoesAheadOfItsOwnersNewCallers) {
  asio::io_context loop;
  MemoryBudget budget(100);
  Room body = budget.hold("me");
  ASSERT_TRUE(body.try_grow(40));
  auto other = budget.try_reserve("other", 60);
  Outcome newcomer;
  asio::co_spawn(loop, ask(budget, "me", 30, 10s, &newcomer), asio::detached);
  poll(loop);
  std::optional<bool> grown;
  asio::co_spawn(loop, grow(budget, &body, 30, &grown), asio::detached);
  poll(loop);
  EXPECT_FALSE(grown);
  other.reset();  // 60 free: the growing room first, then the newcomer
  poll(loop);
  EXPECT_EQ(grown, true);
  EXPECT_EQ(body.bytes(), 70u);
  EXPECT_EQ(newcomer.got, true);
  EXPECT_EQ(budget.in_use(), 100u);
}

TEST(MemoryBudgetTest, BodiesHoldAQuarterAndThoseWithoutAnAccountASixteenth) {
  MemoryBudget budget(160);
  Room body = budget.hold("user", Kind::Body);
  EXPECT_TRUE(body.try_grow(40));
  EXPECT_FALSE(body.try_grow(1)) << "bodies: a quarter of 160";
  Room anonymous = budget.hold("", Kind::Body);
  EXPECT_FALSE(anonymous.try_grow(1));
  body.shrink_to(20);
  EXPECT_TRUE(anonymous.try_grow(10));
  EXPECT_FALSE(anonymous.try_grow(1)) << "anonymous bodies: a sixteenth of 160";
  body.body_read();  // read whole: at work, out of the bodies' quarter
  EXPECT_TRUE(anonymous.try_grow(0));
  Room more = budget.hold("user", Kind::Body);
  EXPECT_TRUE(more.try_grow(30));
  EXPECT_TRUE(budget.try_reserve("worker", 100)) << "work takes the rest";
  EXPECT_EQ(budget.in_use(), 60u);
}

// Two bodies of one owner fill the bodies' share and both need more: one of them may
// pass the share, so they do not wait for each other until their patience ends.
TEST(MemoryBudgetTest, OneOwnersBodiesThatAllWaitToGrowDoNotWaitForEachOther) {
  asio::io_context loop;
  MemoryBudget budget(160);  // bodies: 40
  Room first = budget.hold("me", Kind::Body);
  Room second = budget.hold("me", Kind::Body);
  ASSERT_TRUE(first.try_grow(20));
  ASSERT_TRUE(second.try_grow(20));
  std::optional<bool> first_grown, second_grown;
  asio::co_spawn(loop, grow(budget, &first, 10, &first_grown), asio::detached);
  poll(loop);
  EXPECT_FALSE(first_grown) << "the other body may still finish";
  asio::co_spawn(loop, grow(budget, &second, 10, &second_grown), asio::detached);
  poll(loop);
  EXPECT_EQ(second_grown, true);
  EXPECT_FALSE(first_grown);
  second.body_read();  // read whole: its room is work now
  poll(loop);
  EXPECT_EQ(first_grown, true);
  EXPECT_EQ(budget.in_use(), 60u);
}

// Watched room that moves too little for what it holds is reclaimed while someone
// waits, the worst first and no more than the waiter needs; room that moves, room
// nobody watches, and room that waits itself are kept.
TEST(MemoryBudgetTest, WhileSomeoneWaitsTheRoomThatHoldsTheMostForHowLittleItMovesIsReclaimed) {
  asio::io_context loop;
  MemoryBudget budget(100, BudgetPace{.window = 20ms, .stall = 100ms});
  std::vector<std::string> reclaimed;
  auto watched = [&](std::string name, std::size_t bytes) {
    Room room = *budget.try_reserve(name, bytes);
    room.watch([&reclaimed, &loop, name] { asio::post(loop, [&reclaimed, name] { reclaimed.push_back(name); }); });
    return room;
  };
  Room stalled_large = watched("stalled large", 40);
  Room moving = watched("moving", 30);
  Room stalled_small = watched("stalled small", 20);
  Room unwatched = *budget.try_reserve("unwatched", 10);
  // "moving" moves 3 bytes a millisecond: 10 ms for what it holds.
  bool stop = false;
  std::function<void()> tick;
  asio::steady_timer pace(loop);
  tick = [&] {
    moving.moved(3);
    if (stop) return;
    pace.expires_after(1ms);
    pace.async_wait([&](auto) { tick(); });
  };
  tick();
  asio::steady_timer settle(loop, 60ms);  // every room older than the window
  settle.async_wait([](auto) {});
  run_until(loop, [&] { return settle.expiry() <= asio::steady_timer::clock_type::now(); });

  Outcome waiter;
  asio::co_spawn(loop, ask(budget, "waiter", 30, 10s, &waiter), asio::detached);
  run_until(loop, [&] { return !reclaimed.empty(); });
  poll(loop);
  EXPECT_EQ(reclaimed, std::vector<std::string>{"stalled large"});
  EXPECT_FALSE(waiter.got);
  stalled_large = Room{};  // its holder lets go
  poll(loop);
  EXPECT_EQ(waiter.got, true);
  stop = true;
  pace.cancel();
  run_until(loop, [&] { return false; });
  EXPECT_EQ(reclaimed, std::vector<std::string>{"stalled large"}) << "nobody waits any more";
}

TEST(MemoryBudgetTest, ACancelledWaitEndsAtOnceAndLeavesTheQueue) {
  asio::io_context loop;
  MemoryBudget budget(100);
  auto full = budget.try_reserve("other", 100);
  asio::cancellation_signal signal;
  Outcome cancelled, behind;
  asio::co_spawn(loop, ask(budget, "me", 10, 1h, &cancelled), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  asio::co_spawn(loop, ask(budget, "me", 10, 1h, &behind), asio::detached);
  poll(loop);
  ASSERT_EQ(budget.waiting(), 2u);
  signal.emit(asio::cancellation_type::terminal);
  poll(loop);
  EXPECT_EQ(cancelled.got, false);
  EXPECT_FALSE(behind.got);
  EXPECT_EQ(budget.waiting(), 1u);
  full.reset();
  poll(loop);
  EXPECT_EQ(behind.got, true);
}

// Many owners on four event loops, growing, shrinking and cancelled at random: the
// room held never passes the budget, and all of it comes back.
TEST(MemoryBudgetTest, ManyOwnersOnFourLoopsWithCancellationsNeverPassTheBudgetAndEndAtZero) {
  constexpr std::size_t kCapacity = 1000;
  constexpr int kLoops = 4, kCallers = 3000;
  MemoryBudget budget(kCapacity);
  std::atomic<std::size_t> peak{0};
  auto note = [&] {
    const std::size_t now = budget.in_use();
    for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
  };
  auto caller = [&](int i) -> asio::awaitable<void> {
    std::minstd_rand random(static_cast<unsigned>(i));
    const std::string owner = "o" + std::to_string(i % 13);
    auto room = co_await budget.reserve(owner, 10 + random() % 200, i % 3 ? Kind::Work : Kind::Body, 50ms);
    note();
    if (room) {
      if (random() % 2) co_await budget.grow(*room, 1 + random() % 50, 20ms);
      note();
      if (random() % 3 == 0) room->shrink_to(room->bytes() / 2);
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(random() % 300));
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::vector<std::unique_ptr<asio::cancellation_signal>>> signals(kLoops);
  std::vector<std::unique_ptr<asio::steady_timer>> cancels;
  for (int l = 0; l < kLoops; ++l) {
    loops.push_back(std::make_unique<asio::io_context>());
    auto& loop = *loops.back();
    auto& mine = signals[static_cast<std::size_t>(l)];
    for (int i = l; i < kCallers; i += kLoops) {
      mine.push_back(std::make_unique<asio::cancellation_signal>());
      asio::co_spawn(loop, caller(i), asio::bind_cancellation_slot(mine.back()->slot(), [](std::exception_ptr) {}));
    }
    // A tenth of each loop's callers are cancelled a little later, wherever they are,
    // on their own loop.
    cancels.push_back(std::make_unique<asio::steady_timer>(loop, 2ms));
    cancels.back()->async_wait([&mine](auto) {
      for (std::size_t i = 0; i < mine.size(); i += 10) mine[i]->emit(asio::cancellation_type::terminal);
    });
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(peak.load(), kCapacity);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace quorlan_mcp::common
