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

// Bodies of two owners fill the bodies' quarter and both need more: once every body
// waits to grow, one of them may pass the quarter, so they never wait on each other.
TEST(MemoryBudgetTest, BodiesOfSeveralOwnersThatAllWaitToGrowDoNotWaitOnEachOther) {
  asio::io_context loop;
  MemoryBudget budget(160);  // bodies: 40
  Room first = budget.hold("a", Kind::Body);
  Room second = budget.hold("b", Kind::Body);
  ASSERT_TRUE(first.try_grow(20));
  ASSERT_TRUE(second.try_grow(20));
  std::optional<bool> first_grown, second_grown;
  asio::co_spawn(loop, grow(budget, &first, 10, &first_grown), asio::detached);
  poll(loop);
  EXPECT_FALSE(first_grown) << "the other body may still finish";
  asio::co_spawn(loop, grow(budget, &second, 10, &second_grown), asio::detached);
  poll(loop);
  EXPECT_EQ(first_grown, true) << "every body waits: the first in turn passes the quarter";
  EXPECT_FALSE(second_grown);
  first.body_read();  // read whole: its room is work now
  poll(loop);
  EXPECT_EQ(second_grown, true);
  EXPECT_EQ(budget.in_use(), 60u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST(MemoryBudgetTest, RoomGivenBackGoesToAWaiterAtOnce) {
  asio::io_context loop;
  MemoryBudget budget(100);
  Room held = *budget.try_reserve("a", 100);
  Outcome waiter;
  asio::co_spawn(loop, ask(budget, "b", 30, 10s, &waiter), asio::detached);
  poll(loop);
  EXPECT_FALSE(waiter.got);
  held.shrink_to(70);
  poll(loop);
  EXPECT_EQ(waiter.got, true);
  EXPECT_EQ(budget.in_use(), 100u);
}

// Client-paced room for the reclaim tests, moving at a set rate on the test's loop.
class PacedRooms {
 public:
  static constexpr BudgetPace kPace{.window = 40ms, .stall = 20ms, .floor = 1000};
  struct Spec {
    const char* name;
    const char* owner;
    std::size_t bytes;
    std::size_t per_tick;  // bytes moved every 2 ms: 1 is 500 B/s (under the floor), 40 is 20 kB/s
    Kind kind = Kind::Work;
    std::size_t filled = 0;  // moved once at the start (a body's bytes that came)
  };

  PacedRooms(asio::io_context& loop, MemoryBudget& budget, std::vector<Spec> specs)
      : loop_(loop), specs_(std::move(specs)), ticker_(loop) {
    for (const Spec& spec : specs_) {
      rooms_.push_back(*budget.try_reserve(spec.owner, spec.bytes, spec.kind));
      rooms_.back().watch([this, name = std::string(spec.name)] {
        asio::post(loop_, [this, name] { reclaimed_.push_back(name); });
      });
      rooms_.back().moved(spec.filled);
    }
    tick();
  }
  ~PacedRooms() { stopped_ = true; }

  // Runs the loop for `time`: rooms old enough to judge, meters full.
  void run_for(std::chrono::milliseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    run_until(loop_, [&] { return std::chrono::steady_clock::now() >= until; });
  }
  void stop() {
    stopped_ = true;
    ticker_.cancel();
    poll(loop_);
  }
  std::vector<std::string> reclaimed() const { return reclaimed_; }

 private:
  void tick() {
    if (stopped_) return;
    for (std::size_t i = 0; i < specs_.size(); ++i) rooms_[i].moved(specs_[i].per_tick);
    ticker_.expires_after(2ms);
    ticker_.async_wait([this](auto error) {
      if (!error) tick();
    });
  }
  asio::io_context& loop_;
  std::vector<Spec> specs_;
  std::vector<Room> rooms_;
  std::vector<std::string> reclaimed_;
  asio::steady_timer ticker_;
  bool stopped_ = false;
};

// Room is reclaimed only for a waiter whose owner holds less than its share, only
// from owners above theirs, the furthest above first, its slowest room first; a body
// whose promised bytes stopped coming goes before slower room; a transfer at the
// floor rate or faster is never reclaimed.
TEST(MemoryBudgetTest, RoomIsReclaimedOnlyForAWaiterUnderItsShareFromOwnersAboveTheirs) {
  using Spec = PacedRooms::Spec;
  const std::vector<Spec> two_owners = {{"a slow", "a", 30, 1}, {"a still", "a", 20, 0}, {"b still", "b", 40, 0}};
  struct Case {
    const char* name;
    std::vector<Spec> rooms;
    const char* waiter;
    std::size_t bytes;
    std::vector<std::string> reclaimed;
  };
  const Case cases[] = {
      // Shares of 33 with c: a is 17 above, b 7.
      {"from the owner furthest above, its slowest room", two_owners, "c", 30, {"a still"}},
      {"then the next owner above, never one down to its share", two_owners, "c", 50, {"a still", "b still"}},
      // Shares of 50 without c: a holds 50.
      {"a waiter at its share reclaims nothing", two_owners, "a", 20, {}},
      {"a waiter under its share, nobody above", two_owners, "b", 20, {}},
      {"a transfer at the floor rate is never reclaimed", {{"a fast", "a", 90, 40}}, "c", 50, {}},
      {"a body whose bytes stopped coming goes first",
       {{"a still", "a", 70, 0}, {"a body", "a", 20, 0, Kind::Body, 5}},
       "c",
       20,
       {"a body"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    MemoryBudget budget(100, PacedRooms::kPace);
    PacedRooms rooms(loop, budget, c.rooms);
    rooms.run_for(60ms);
    Outcome waiter;
    asio::co_spawn(loop, ask(budget, c.waiter, c.bytes, 10s, &waiter), asio::detached);
    rooms.run_for(300ms);  // its first look and a tick
    rooms.stop();
    EXPECT_EQ(rooms.reclaimed(), c.reclaimed);
  }
}

// Room that waits to grow takes in nothing: an owner above its share loses it to a
// waiter under its share, and its own wait is refused so that its holder lets go.
TEST(MemoryBudgetTest, RoomWaitingToGrowIsReclaimedForAWaiterUnderItsShare) {
  asio::io_context loop;
  MemoryBudget budget(100, PacedRooms::kPace);
  Room growing = budget.hold("a");
  ASSERT_TRUE(growing.try_grow(80));
  std::vector<std::string> reclaimed;
  growing.watch([&] { asio::post(loop, [&] { reclaimed.push_back("a"); }); });
  std::optional<bool> grown;
  asio::co_spawn(loop, grow(budget, &growing, 30, &grown), asio::detached);
  asio::steady_timer settle(loop, 60ms);  // old enough to judge
  bool settled = false;
  settle.async_wait([&](auto) { settled = true; });
  run_until(loop, [&] { return settled; });
  Outcome waiter;
  asio::co_spawn(loop, ask(budget, "b", 30, 10s, &waiter), asio::detached);
  run_until(loop, [&] { return grown.has_value() && !reclaimed.empty(); });
  EXPECT_EQ(reclaimed, std::vector<std::string>{"a"});
  EXPECT_EQ(grown, false);
  EXPECT_FALSE(waiter.got);
  growing = Room{};  // its holder lets go
  poll(loop);
  EXPECT_EQ(waiter.got, true);
}

// Past the heap's mark nothing is handed out and the heaviest, slowest room is
// reclaimed until the heap would be back under it; a fast transfer is kept.
TEST(MemoryBudgetTest, PastTheHeapsMarkSlowHeavyRoomIsReclaimedAndNoRoomHandedOut) {
  asio::io_context loop;
  MemoryBudget budget(1000, PacedRooms::kPace);  // mark: 875
  PacedRooms rooms(loop, budget,
                   {{"light", "a", 100, 0}, {"heavy", "b", 300, 0}, {"fast", "c", 400, 40}});
  rooms.run_for(60ms);
  budget.observe_heap(1000);
  EXPECT_FALSE(budget.try_reserve("d", 1));
  Outcome waiter;
  asio::co_spawn(loop, ask(budget, "d", 50, 10s, &waiter), asio::detached);
  rooms.run_for(50ms);
  EXPECT_EQ(rooms.reclaimed(), std::vector<std::string>{"heavy"});
  EXPECT_FALSE(waiter.got);
  budget.observe_heap(600);
  poll(loop);
  EXPECT_EQ(waiter.got, true) << "back under the mark: the waiter is served";
  rooms.stop();
}

// The room free is the capacity less the larger of the count and the heap; past the
// mark none; an unknown heap (0) is not judged.
TEST(MemoryBudgetTest, TheHeapLeavesNoRoomItHoldsItself) {
  struct Case {
    std::size_t heap;
    std::size_t counted;
    std::size_t free;
  };
  for (const Case c : {Case{0, 0, 1000}, Case{0, 900, 100}, Case{300, 100, 700}, Case{100, 500, 500},
                       Case{874, 0, 126}, Case{875, 0, 0}, Case{900, 800, 0}}) {
    SCOPED_TRACE(testing::Message() << "heap " << c.heap << ", counted " << c.counted);
    MemoryBudget budget(1000);
    auto counted = budget.try_reserve("a", c.counted);
    ASSERT_TRUE(counted);
    budget.observe_heap(c.heap);
    EXPECT_EQ(budget.free(), c.free);
    EXPECT_FALSE(budget.try_reserve("b", c.free + 1));
    if (c.free > 0) {
      EXPECT_TRUE(budget.try_reserve("b", c.free));
    }
  }
  // A waiter past the mark is refused once its patience ends with nothing moving.
  asio::io_context loop;
  MemoryBudget budget(1000);
  budget.observe_heap(950);
  Outcome refused;
  asio::co_spawn(loop, ask(budget, "b", 10, 20ms, &refused), asio::detached);
  run_until(loop, [&] { return refused.got.has_value(); });
  EXPECT_EQ(refused.got, false);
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
  std::atomic<bool> running{true};
  std::thread heap([&] {
    std::minstd_rand random(7);
    for (int i = 0; i < 20000 && running; ++i) {
      budget.observe_heap(random() % (kCapacity + kCapacity / 10));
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
