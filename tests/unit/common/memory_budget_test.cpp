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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Room = MemoryBudget::Reservation;

constexpr std::size_t kMiB = 1024 * 1024;

// What a caller got: nothing yet, room, or a refusal.
struct Outcome {
  std::optional<bool> got;
  std::optional<Room> room;
};

asio::awaitable<void> ask(MemoryBudget& budget, std::string owner, std::size_t bytes, std::chrono::milliseconds limit,
                          Outcome* out) {
  out->room = co_await budget.reserve(std::move(owner), bytes, limit);
  out->got = out->room.has_value();
}

asio::awaitable<void> grow(MemoryBudget& budget, Room* room, std::size_t bytes, std::optional<bool>* got) {
  *got = co_await budget.grow(*room, bytes, 10s);
}

// Takes `bytes` and gives them back every `every` until `stop`: the line moves.
asio::awaitable<void> churn(MemoryBudget& budget, std::size_t bytes, std::chrono::milliseconds every, const bool* stop) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (!*stop) {
    auto room = budget.try_reserve("churn", bytes);
    pause.expires_after(every);
    co_await pause.async_wait(asio::use_awaitable);
  }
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

void run_for(asio::io_context& loop, std::chrono::milliseconds time) {
  const auto until = std::chrono::steady_clock::now() + time;
  run_until(loop, [&] { return std::chrono::steady_clock::now() >= until; });
}

TEST(MemoryBudgetTest, ACallerThatFitsPassesAnotherOwnersWaiterAndTheWaiterComesInWhenRoomComesBack) {
  asio::io_context loop;
  MemoryBudget budget(100);
  auto held = budget.try_reserve("", 60);
  ASSERT_TRUE(held);
  Outcome big, small;
  asio::co_spawn(loop, ask(budget, "b", 50, 10s, &big), asio::detached);
  poll(loop);
  EXPECT_FALSE(big.got);
  asio::co_spawn(loop, ask(budget, "c", 10, 10s, &small), asio::detached);
  poll(loop);
  EXPECT_EQ(small.got, true) << "a waiter that does not fit holds up nobody of another owner";
  EXPECT_FALSE(big.got);
  held->shrink_to(30);
  poll(loop);
  EXPECT_EQ(big.got, true) << "room given back goes to a waiter at once";
  EXPECT_EQ(budget.in_use(), 90u);
  held.reset();
  big.room.reset();
  small.room.reset();
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

// Owners are served in turn: with room coming back one piece at a time, an owner with
// many waiters takes every other piece, its own waiters in the order they asked.
TEST(MemoryBudgetTest, OwnersAreServedInTurn) {
  asio::io_context loop;
  MemoryBudget budget(100);
  std::vector<Room> full;
  for (int i = 0; i < 10; ++i) full.push_back(*budget.try_reserve("", 10));
  std::vector<std::string> order;
  auto take = [&](std::string owner, std::string name) -> asio::awaitable<void> {
    auto room = co_await budget.reserve(owner, 10, 10s);
    if (room) order.push_back(name);
    full.push_back(std::move(*room));
  };
  for (const char* name : {"a1", "a2", "a3"}) asio::co_spawn(loop, take("a", name), asio::detached);
  asio::co_spawn(loop, take("b", "b1"), asio::detached);
  asio::co_spawn(loop, take("c", "c1"), asio::detached);
  poll(loop);
  ASSERT_EQ(budget.waiting(), 5u);
  for (int i = 0; i < 5; ++i) {
    full.erase(full.begin());
    poll(loop);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "a3"}));
}

// While room keeps coming back it goes to the owner first in turn: a large waiter is
// served although small callers of other owners keep asking for more than comes back.
TEST(MemoryBudgetTest, ALargeWaiterIsNotStarvedBySmallOnes) {
  asio::io_context loop;
  MemoryBudget budget(100 * kMiB);
  std::vector<Room> pieces;
  for (int i = 0; i < 9; ++i) pieces.push_back(*budget.try_reserve("", 10 * kMiB));
  Outcome large;
  asio::co_spawn(loop, ask(budget, "large", 30 * kMiB, 10s, &large), asio::detached);
  poll(loop);
  int small_served = 0;
  auto small = [&](std::string owner) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!large.got) {
      auto room = co_await budget.reserve(owner, 2 * kMiB, 10s);
      if (room) ++small_served;
      pause.expires_after(5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  for (int i = 0; i < 8; ++i) asio::co_spawn(loop, small("small" + std::to_string(i)), asio::detached);
  asio::steady_timer give_back(loop);
  std::function<void()> next = [&] {
    give_back.expires_after(20ms);
    give_back.async_wait([&](auto) {
      if (large.got || pieces.empty()) return;
      pieces.pop_back();
      next();
    });
  };
  next();
  run_until(loop, [&] { return large.got.has_value(); });
  EXPECT_EQ(large.got, true);
  EXPECT_GE(pieces.size(), 5u) << "served soon after room came back";
  EXPECT_GT(small_served, 0);
  give_back.cancel();
  run_for(loop, 50ms);
}

// A waiter is refused only when it can never fit or when its limit passes; until then
// it waits, whether room keeps coming back or not, and is served when enough comes.
TEST(MemoryBudgetTest, AWaiterWaitsAndIsRefusedOnlyForItsRules) {
  struct Case {
    const char* name;
    std::string owner;
    std::size_t bytes;
    bool line_moves;
    std::chrono::milliseconds limit;
    bool served;  // once the holder lets go after 300 ms
    bool at_once;  // refused without waiting
  };
  const Case cases[] = {
      {"the line moves: it waits, then is served", "me", 40, true, 10s, true, false},
      {"nothing moves: it waits, then is served", "me", 40, false, 10s, true, false},
      {"its limit passes while the line moves", "me", 40, true, 150ms, false, false},
      {"more than the capacity", "", 101, true, 10s, false, true},
      {"more than an account may hold", "me", 51, true, 10s, false, true},
      {"without an account, up to the capacity", "", 100, true, 10s, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    MemoryBudget budget(100);
    auto held = budget.try_reserve("", 80);
    bool stop = false;
    if (c.line_moves) asio::co_spawn(loop, churn(budget, 10, 10ms, &stop), asio::detached);
    Outcome waiter;
    asio::co_spawn(loop, ask(budget, c.owner, c.bytes, c.limit, &waiter), asio::detached);
    poll(loop);
    if (c.at_once) {
      EXPECT_EQ(waiter.got, false);
    } else {
      run_for(loop, 300ms);
      if (c.served) {
        EXPECT_FALSE(waiter.got) << "refused before its limit";
        stop = true;
        held.reset();
        run_until(loop, [&] { return waiter.got.has_value(); });
      }
      EXPECT_EQ(waiter.got, c.served);
    }
    stop = true;
    run_for(loop, 30ms);
  }
}

TEST(MemoryBudgetTest, AGrowingRoomGoesAheadOfItsOwnersOtherCallers) {
  asio::io_context loop;
  MemoryBudget budget(200);
  Room body = budget.hold("me");
  ASSERT_TRUE(body.try_grow(40));
  auto other = budget.try_reserve("", 160);
  Outcome newcomer;
  asio::co_spawn(loop, ask(budget, "me", 30, 10s, &newcomer), asio::detached);
  poll(loop);
  std::optional<bool> grown;
  asio::co_spawn(loop, grow(budget, &body, 30, &grown), asio::detached);
  poll(loop);
  EXPECT_FALSE(grown);
  other->shrink_to(110);  // 50 free: the growing room first, not the newcomer
  poll(loop);
  EXPECT_EQ(grown, true);
  EXPECT_EQ(body.bytes(), 70u);
  EXPECT_FALSE(newcomer.got);
  other.reset();
  poll(loop);
  EXPECT_EQ(newcomer.got, true);
  // An account's cap counts what it holds already.
  std::optional<bool> past_cap;
  asio::co_spawn(loop, grow(budget, &body, 31, &past_cap), asio::detached);
  poll(loop);
  EXPECT_EQ(past_cap, false);
}

// The allocator's figure gates new room only: past the mark (half again the capacity)
// an ask waits, unless its owner holds nothing and it is within the floor; room held
// is never taken back, and the waiters come in when the figure drops.
TEST(MemoryBudgetTest, TheHeapsFigureGatesNewRoomOnly) {
  struct Case {
    const char* name;
    std::size_t heap;
    std::size_t holds;  // the asking owner's room already
    std::size_t bytes;
    bool at_once;
  };
  constexpr std::size_t kCapacity = 64 * kMiB;
  const Case cases[] = {
      {"unknown figure", 0, 0, 10 * kMiB, true},
      {"the whole budget handed out is under the mark", kCapacity, 0, 10 * kMiB, true},
      {"past the mark", 90 * kMiB, 0, 10 * kMiB, false},
      {"owner holding nothing, within the floor", 500 * kMiB, 0, MemoryBudget::kFloorBytes, true},
      {"owner holding some, within the floor", 500 * kMiB, kMiB, MemoryBudget::kFloorBytes, false},
      {"owner holding nothing, past the floor", 500 * kMiB, 0, MemoryBudget::kFloorBytes + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    MemoryBudget budget(kCapacity);
    EXPECT_EQ(budget.heap_mark(), kCapacity + kCapacity / 2);
    auto other = budget.try_reserve("other", 20 * kMiB);
    std::optional<Room> mine;
    if (c.holds > 0) mine = budget.try_reserve("me", c.holds);
    budget.observe_heap(c.heap);
    Outcome asked;
    asio::co_spawn(loop, ask(budget, "me", c.bytes, 10s, &asked), asio::detached);
    poll(loop);
    EXPECT_EQ(asked.got.has_value(), c.at_once);
    EXPECT_EQ(other->bytes(), 20 * kMiB) << "room held is never taken back";
    budget.observe_heap(kMiB);
    poll(loop);
    EXPECT_EQ(asked.got, true);
  }
}

TEST(MemoryBudgetTest, ACancelledWaitEndsAtOnceAndLeavesTheQueue) {
  asio::io_context loop;
  MemoryBudget budget(100);
  auto full = budget.try_reserve("", 100);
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

// Many owners on four event loops, growing, shrinking and cancelled at random, while
// the heap's figure jumps around the mark: the room held never passes the budget, and
// all of it comes back.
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
    const std::string owner = i % 5 ? "o" + std::to_string(i % 13) : "";
    auto room = co_await budget.reserve(owner, 10 + random() % 200, 50ms);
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
  std::atomic<bool> running{true};
  std::thread heap([&] {
    std::minstd_rand random(7);
    for (int i = 0; i < 20000 && running; ++i) {
      budget.observe_heap(random() % (2 * kCapacity));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    budget.observe_heap(0);
  });
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& thread : threads) thread.join();
  running = false;
  heap.join();
  EXPECT_LE(peak.load(), kCapacity);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace quorlan_mcp::common
