#include "common/memory_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// Budget of 800: incoming payloads 400 together, 100 of one owner.
TEST(MemoryBudgetTest, IncomingPayloadsFillHalfAndWorkInProgressGoesFirst) {
  asio::io_context loop;
  MemoryBudget budget(800);
  std::vector<std::string> log;
  bool release_first = false, release_rest = false;
  asio::co_spawn(loop, hold(budget, {"work1", 300}, &log, &release_rest), asio::detached);
  // Bodies have half of the budget between them, whatever the work holds.
  asio::co_spawn(loop, hold(budget, {"p", 100, Priority::Incoming, 10s, "p"}, &log, &release_first), asio::detached);
  for (const char* owner : {"q", "r", "s"})
    asio::co_spawn(loop, hold(budget, {owner, 100, Priority::Incoming, 10s, owner}, &log, &release_rest),
                   asio::detached);
  asio::co_spawn(loop, hold(budget, {"t1", 20, Priority::Incoming, 0ms, "t"}, &log, &release_rest), asio::detached);
  // Over an owner's share: never an incoming payload, however patient.
  asio::co_spawn(loop, hold(budget, {"u", 101, Priority::Incoming, 10s, "u"}, &log, &release_rest), asio::detached);
  poll(loop);
  EXPECT_EQ(log, (std::vector<std::string>{"work1 in", "p in", "q in", "r in", "s in", "t1 refused", "u refused"}));

  // With room for one of them, the waiting work goes before the waiting body.
  asio::co_spawn(loop, hold(budget, {"t2", 50, Priority::Incoming, 10s, "t"}, &log, &release_rest), asio::detached);
  asio::co_spawn(loop, hold(budget, {"work2", 180}, &log, &release_rest), asio::detached);
  poll(loop);
  EXPECT_EQ(budget.waiting(), 2u);
  release_first = true;
  while (log.size() < 9) loop.run_one();
  EXPECT_EQ(log[7], "p out");
  EXPECT_EQ(log[8], "work2 in");
  EXPECT_EQ(budget.waiting("t"), 1u);
  release_rest = true;
  loop.run();
  EXPECT_NE(std::find(log.begin(), log.end(), "t2 out"), log.end());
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

// Budget of 800. Owner "a" holds `a_kept` (and more, given back below) and waits for
// `ask` more; owner "b" then waits for as much. The room given back goes first to "b"
// while "a" holds half of its waiter's kind's share or more (room of any kind counts,
// an owner's incoming room alone never comes near it); an owner under half keeps its
// turn; an owner alone is served whatever it holds.
TEST(MemoryBudgetTest, RoomGoesPastAnOwnerHoldingHalfWhileAnotherWaits) {
  struct Case {
    const char* name;
    Priority priority;
    std::size_t a_kept, a_returned, ask;
    bool b_waits;
    std::vector<std::string> order;
  };
  const std::vector<Case> cases = {
      {"working, a at half", Priority::Working, 400, 320, 160, true, {"b in", "a in"}},
      {"working, a under half", Priority::Working, 320, 400, 160, true, {"a in", "b in"}},
      {"incoming, a at half of the incoming share", Priority::Incoming, 200, 520, 90, true, {"b in", "a in"}},
      {"incoming, a under half", Priority::Incoming, 190, 530, 90, true, {"a in", "b in"}},
      {"working, a alone", Priority::Working, 400, 320, 160, false, {"a in"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    MemoryBudget budget(800);
    std::vector<std::string> log;
    bool release = false;
    auto kept = budget.try_reserve("a", c.a_kept);
    auto returned = budget.try_reserve("a", c.a_returned);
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
  auto full = budget.try_reserve(100);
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

asio::awaitable<void> reserve_as(MemoryBudget& budget, std::string owner, std::size_t bytes, Priority priority,
                                 std::chrono::milliseconds patience, std::optional<bool>* got,
                                 std::optional<MemoryBudget::Reservation>* room) {
  *room = co_await budget.reserve(std::move(owner), bytes, priority, patience);
  *got = room->has_value();
}

constexpr std::size_t kMiB = 1024 * 1024;

// 460 MiB held by running work and one waiter of owner "x" that does not fit in the 52
// MiB free: another caller's 2 MiB are granted at once, without any timer running,
// unless the caller is "x" asking for the same kind (it waits its turn).
TEST(MemoryBudgetTest, ReservationsThatFitPassAWaiterOfAnotherOwnerOrKind) {
  struct Case {
    const char* name;
    Priority waiter_kind;
    std::size_t waiter_bytes;
    std::string owner;
    Priority priority;
    bool at_once;
  };
  const std::vector<Case> cases = {
      {"working waiter, incoming of another owner", Priority::Working, 67 * kMiB, "y", Priority::Incoming, true},
      {"working waiter, working of another owner", Priority::Working, 67 * kMiB, "y", Priority::Working, true},
      {"working waiter, without an owner", Priority::Working, 67 * kMiB, "", Priority::Working, true},
      {"working waiter, incoming of its owner", Priority::Working, 67 * kMiB, "x", Priority::Incoming, true},
      {"working waiter, working of its owner", Priority::Working, 67 * kMiB, "x", Priority::Working, false},
      {"incoming waiter, incoming of another owner", Priority::Incoming, 60 * kMiB, "y", Priority::Incoming, true},
      {"incoming waiter, working of its owner", Priority::Incoming, 60 * kMiB, "x", Priority::Working, true},
      {"incoming waiter, incoming of its owner", Priority::Incoming, 60 * kMiB, "x", Priority::Incoming, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    MemoryBudget budget(512 * kMiB);
    auto running = budget.try_reserve("running", 460 * kMiB);
    ASSERT_TRUE(running);
    std::optional<bool> large, small;
    std::optional<MemoryBudget::Reservation> large_room, small_room;
    asio::co_spawn(loop, reserve_as(budget, "x", c.waiter_bytes, c.waiter_kind, 10s, &large, &large_room),
                   asio::detached);
    poll(loop);
    ASSERT_EQ(budget.waiting("x"), 1u);

    EXPECT_EQ(budget.try_reserve(c.owner, 2 * kMiB, c.priority).has_value(), c.at_once);
    asio::co_spawn(loop, reserve_as(budget, c.owner, 2 * kMiB, c.priority, 10s, &small, &small_room), asio::detached);
    poll(loop);
    EXPECT_EQ(small.has_value(), c.at_once);
    EXPECT_FALSE(large);

    // Both are served once the running work gives its room back, the waiter first.
    running.reset();
    poll(loop);
    EXPECT_EQ(large, true);
    EXPECT_EQ(small, true);
    large_room.reset();
    small_room.reset();
    loop.run();
    EXPECT_EQ(budget.in_use(), 0u);
  }
}

// Room of 100: "run" holds 60 in pieces of 10; "x" waits for 50 and "y" takes the 40
// free at once. Each piece given back is set aside for "x" (counted as its room, taken
// by nobody else) until it has its 50; when it gives up instead, what it gathered goes
// back. The same with an incoming waiter, in a budget of 800 (pieces of 90, 100 asked).
TEST(MemoryBudgetTest, ALargeWaiterGathersRoomGivenBackWhileOthersTakeTheFreeRoom) {
  enum class End { Served, Cancelled, Expired };
  struct Case {
    const char* name;
    Priority kind;
    std::size_t capacity, piece, pieces, ask;
    End end;
  };
  const std::vector<Case> cases = {
      {"working, served", Priority::Working, 100, 10, 6, 50, End::Served},
      {"working, cancelled", Priority::Working, 100, 10, 6, 50, End::Cancelled},
      {"working, out of patience", Priority::Working, 100, 10, 6, 50, End::Expired},
      {"incoming, served", Priority::Incoming, 800, 90, 8, 100, End::Served},
      {"incoming, cancelled", Priority::Incoming, 800, 90, 8, 100, End::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context loop;
    MemoryBudget budget(c.capacity);
    std::vector<std::optional<MemoryBudget::Reservation>> pieces;
    for (std::size_t i = 0; i < c.pieces; ++i) pieces.push_back(budget.try_reserve("run", c.piece));
    asio::cancellation_signal signal;
    std::optional<bool> got;
    std::optional<MemoryBudget::Reservation> room;
    const auto patience = c.end == End::Expired ? 1s : 1h;
    asio::co_spawn(loop, reserve_as(budget, "x", c.ask, c.kind, patience, &got, &room),
                   asio::bind_cancellation_slot(signal.slot(), asio::detached));
    poll(loop);
    const std::size_t free = c.capacity - c.piece * c.pieces;
    auto others = budget.try_reserve("y", free);
    ASSERT_TRUE(others) << "the free room goes to others that fit";

    std::size_t gathered = 0;
    while (!got && gathered + c.piece < c.ask) {
      pieces.pop_back();
      poll(loop);
      gathered += c.piece;
      EXPECT_EQ(budget.in_use("x"), gathered);
      EXPECT_EQ(budget.in_use(), c.capacity);
      EXPECT_FALSE(budget.try_reserve("z", 1)) << "room given back is set aside for the waiter";
      if (c.end != End::Served) break;
    }
    if (c.end == End::Served) {
      EXPECT_FALSE(got);
      pieces.pop_back();
      poll(loop);
      EXPECT_EQ(got, true);
      EXPECT_EQ(budget.in_use("x"), c.ask);
      EXPECT_EQ(budget.in_use(), c.capacity - (c.piece - (c.ask - gathered)));
    } else {
      if (c.end == End::Cancelled) signal.emit(asio::cancellation_type::terminal);
      while (!got) loop.run_one();
      EXPECT_EQ(got, false);
      EXPECT_EQ(budget.in_use("x"), 0u);
      EXPECT_TRUE(budget.try_reserve("z", gathered)) << "what it gathered is free again";
    }
    room.reset();
    others.reset();
    pieces.clear();
    loop.run();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
    // The incoming share is whole again: four owners fill it.
    std::vector<std::optional<MemoryBudget::Reservation>> bodies;
    for (const char* owner : {"a", "b", "c", "d"})
      bodies.push_back(budget.try_reserve(owner, c.capacity / 8, Priority::Incoming));
    for (const auto& body : bodies) EXPECT_TRUE(body);
  }
}

// Of the incoming share (half of the budget), one owner holds a quarter at most
// (64 MiB of the default budget: the largest body fits), even while nobody waits;
// beyond it the owner waits for its own room, others get theirs at once. Callers
// without an owner share one owner's quarter.
TEST(MemoryBudgetTest, AnOwnerHoldsAQuarterOfTheIncomingShareAtMost) {
  asio::io_context loop;
  MemoryBudget budget;
  constexpr std::size_t kQuarter = MemoryBudget::kDefaultBytes / 8;
  auto body = budget.try_reserve("a", 36'000'000, Priority::Incoming);
  auto rest = budget.try_reserve("a", kQuarter - 36'000'000, Priority::Incoming);
  ASSERT_TRUE(body && rest);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_FALSE(budget.try_reserve("a", 1, Priority::Incoming));
  EXPECT_TRUE(budget.try_reserve("a", 100 * kMiB, Priority::Working)) << "its working room is not capped";

  std::optional<bool> impatient, patient, too_large;
  std::optional<MemoryBudget::Reservation> impatient_room, patient_room, too_large_room;
  asio::co_spawn(loop, reserve_as(budget, "a", 2 * kMiB, Priority::Incoming, 0ms, &impatient, &impatient_room),
                 asio::detached);
  asio::co_spawn(loop, reserve_as(budget, "a", 2 * kMiB, Priority::Incoming, 1h, &patient, &patient_room),
                 asio::detached);
  asio::co_spawn(loop, reserve_as(budget, "c", kQuarter + 1, Priority::Incoming, 1h, &too_large, &too_large_room),
                 asio::detached);
  poll(loop);
  EXPECT_EQ(impatient, false);
  EXPECT_EQ(too_large, false) << "more than an owner's share: refused at once";
  EXPECT_FALSE(patient);
  EXPECT_EQ(budget.waiting("a"), 1u);

  auto other = budget.try_reserve("b", kQuarter, Priority::Incoming);
  EXPECT_TRUE(other) << "another owner gets its share at once";
  auto unnamed = budget.try_reserve(kQuarter, Priority::Incoming);
  EXPECT_TRUE(unnamed);
  EXPECT_FALSE(budget.try_reserve(1, Priority::Incoming)) << "callers without an owner share one quarter";

  body.reset();
  poll(loop);
  EXPECT_EQ(patient, true);
  EXPECT_EQ(budget.in_use("a"), kQuarter - 36'000'000 + 2 * kMiB);
  patient_room.reset();
  loop.run();
}

// A request body reading its bytes: `step` more bytes of room each time it is resumed,
// through reserve_body, until it holds `total`; then it is read.
struct Body {
  explicit Body(std::size_t most) : announced(most) {}
  MemoryBudget::Reservation room;
  std::size_t announced;
  std::optional<bool> last;  // the outcome of its last step
};

asio::awaitable<void> body_step(MemoryBudget& budget, std::string owner, Body* body, std::size_t bytes) {
  body->last = co_await budget.reserve_body(std::move(owner), body->room, bytes, body->announced, 1h);
}

TEST(MemoryBudgetTest, OneOwnersBodiesStartTakingRoomOnlyWhileTheirAnnouncementsFitItsShare) {
  asio::io_context loop;
  MemoryBudget budget;
  constexpr std::size_t kShare = MemoryBudget::kDefaultBytes / 8;
  constexpr std::size_t kLarge = 36'000'000;
  // The loop stops whenever it runs out of work: each round restarts it.
  const auto settle = [&] {
    loop.restart();
    poll(loop);
  };
  const auto step = [&](const std::string& owner, Body& body, std::size_t bytes) {
    body.last.reset();
    asio::co_spawn(loop, body_step(budget, owner, &body, bytes), asio::detached);
    settle();
  };

  // Two large bodies of one owner: the second waits for the first to be read, so the
  // two never each hold part of the share and wait for the rest.
  Body first(kLarge), second(kLarge);
  step("a", first, 2 * kMiB);
  EXPECT_EQ(first.last, true);
  step("a", second, 2 * kMiB);
  EXPECT_FALSE(second.last) << "waits: the two announce more than the owner's share";
  step("a", first, kLarge - 2 * kMiB);
  EXPECT_EQ(first.last, true) << "the body being read passes its owner's new body";
  Body other(kLarge);
  step("b", other, 2 * kMiB);
  EXPECT_EQ(other.last, true) << "another owner's body starts at once";

  first.room.body_read();
  settle();
  EXPECT_EQ(second.last, true) << "the first was read: the second starts";
  EXPECT_EQ(budget.in_use("a"), kLarge + 2 * kMiB) << "the first body's room stays until it goes";

  // Bodies whose announcements fit the share together are read side by side; a body
  // whose room goes before it is read lets the next start too.
  Body small_1(20 * kMiB), small_2(20 * kMiB), large(kShare);
  step("c", small_1, 2 * kMiB);
  step("c", small_2, 2 * kMiB);
  EXPECT_EQ(small_1.last, true);
  EXPECT_EQ(small_2.last, true);
  step("c", large, 2 * kMiB);
  EXPECT_FALSE(large.last);
  small_1.room = {};
  settle();
  EXPECT_FALSE(large.last) << "the other small body is still being read";
  small_2.room = {};
  settle();
  EXPECT_EQ(large.last, true);
  EXPECT_EQ(budget.waiting(), 0u);

  first.room = {};
  second.room = {};
  other.room = {};
  large.room = {};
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
