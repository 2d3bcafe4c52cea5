// Reservations behind a payload-budget waiter that does not fit.
//
// Budget of 512 MiB, 460 MiB held by running work, one 67 MiB waiter of owner "x"
// (patient: 10 s, as a caller that asks again when refused), then another caller's
// 2 MiB reservation with a limit of 2 s: another owner's, and one without
// an owner. Printed: the time until the 2 MiB were granted or refused.
//
// Last case: the large waiter alone gets its room while others keep asking. The 460
// MiB are held in pieces of 10 MiB given back one every 10 ms; 32 other owners
// meanwhile reserve 2 MiB, hold it 5 ms and give it back, over and over (more than the
// 52 MiB free, so they would take every byte that comes free). Printed: the
// time until the 67 MiB came, the pieces given back by then, and the small
// reservations granted and refused while it waited.
//
// Builds against this version of the budget (older ones took a kind of room too):
//   cmake --build build --target bench-budget-waiters && build/bench-budget-waiters
// Against another version's src/ and build/ (BEFORE), in one line:
//   g++ -std=c++23 -O2 -DNDEBUG -I$BEFORE/src bench/budget_waiters.cpp
//     $BEFORE/src/common/memory_budget.cpp $BEFORE/build/libquorlan_common.a -lsodium -o /tmp/budget-waiters-before
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/memory_budget.hpp"

namespace {

namespace asio = boost::asio;
using quorlan_mcp::common::MemoryBudget;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Outcome {
  bool done = false;
  bool granted = false;
  double ms = 0;
};

asio::awaitable<void> ask(MemoryBudget& budget, std::string owner, std::size_t bytes,
                          std::chrono::milliseconds limit, Outcome* out) {
  const auto start = Clock::now();
  auto room = co_await budget.reserve(std::move(owner), bytes, limit);
  out->ms = ms_since(start);
  out->granted = room.has_value();
  out->done = true;
}

struct Case {
  const char* name;
  const char* owner;
};

void behind_a_waiter(const Case& c) {
  asio::io_context loop;
  MemoryBudget budget(512 * kMiB);
  auto running = budget.try_reserve("", 460 * kMiB);
  if (!running) {
    std::printf("%-44s set-up failed\n", c.name);
    return;
  }
  Outcome large, small;
  asio::co_spawn(loop, ask(budget, "x", 67 * kMiB, 10s, &large), asio::detached);
  for (int i = 0; i < 20; ++i) loop.poll();
  asio::co_spawn(loop, ask(budget, c.owner, 2 * kMiB, 2000ms, &small), asio::detached);
  while (!small.done) loop.run_one();
  std::printf("%-44s %s after %8.1f ms\n", c.name, small.granted ? "granted" : "refused", small.ms);
  running.reset();
  loop.run();
}

asio::awaitable<void> pause(std::chrono::microseconds how_long) {
  asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Counts {
  int granted = 0;
  int refused = 0;
};

asio::awaitable<void> small_user(MemoryBudget& budget, std::string owner, const Outcome* large, Counts* counts) {
  while (!large->done) {
    auto room = co_await budget.reserve(owner, 2 * kMiB, 2000ms);
    if (large->done) co_return;
    if (room) {
      ++counts->granted;
      co_await pause(5ms);
    } else {
      ++counts->refused;
      co_await pause(1ms);
    }
  }
}

asio::awaitable<void> give_back(std::vector<std::optional<MemoryBudget::Reservation>>* pieces, const Outcome* large,
                                int* returned) {
  while (!large->done && !pieces->empty()) {
    co_await pause(10ms);
    if (large->done) co_return;
    pieces->pop_back();
    ++*returned;
  }
}

void large_waiter_alone() {
  asio::io_context loop;
  MemoryBudget budget(512 * kMiB);
  std::vector<std::optional<MemoryBudget::Reservation>> pieces;
  for (int i = 0; i < 46; ++i) pieces.push_back(budget.try_reserve("", 10 * kMiB));
  Outcome large;
  Counts counts;
  int returned = 0;
  asio::co_spawn(loop, ask(budget, "x", 67 * kMiB, 10s, &large), asio::detached);
  for (int i = 0; i < 20; ++i) loop.poll();
  for (int i = 0; i < 32; ++i)
    asio::co_spawn(loop, small_user(budget, "user" + std::to_string(i), &large, &counts), asio::detached);
  asio::co_spawn(loop, give_back(&pieces, &large, &returned), asio::detached);
  while (!large.done) loop.run_one();
  std::printf("%-44s %s after %8.1f ms (%d pieces of 10 MiB given back; others: %d granted, %d refused)\n",
              "67 MiB waiter alone, others asking 2 MiB", large.granted ? "granted" : "refused", large.ms, returned,
              counts.granted, counts.refused);
  pieces.clear();
  loop.run();
}

}  // namespace

int main() {
  const Case cases[] = {
      {"2 MiB of another owner", "y"},
      {"2 MiB without an owner", ""},
  };
  std::printf("budget 512 MiB, 460 MiB held, one 67 MiB waiter of owner x\n");
  for (const auto& c : cases) behind_a_waiter(c);
  large_waiter_alone();
}
