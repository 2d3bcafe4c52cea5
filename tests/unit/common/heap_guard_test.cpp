#include "common/heap_guard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/allocator.hpp"
#include "common/memory_budget.hpp"

namespace quorlan_mcp::common {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMiB = 1024 * 1024;

// The guard samples on the blocking pool, feeds the budget, keeps an event loop's
// timers on time however slow a sample is, and hands nothing over once gone.
TEST(HeapGuardTest, SamplesOffTheLoopsAndFeedsTheBudgetUntilItGoes) {
  auto budget = std::make_shared<MemoryBudget>(64 * kMiB);
  std::atomic<std::size_t> heap = 10 * kMiB;
  std::atomic<int> samples = 0;
  std::atomic<bool> slow = false;
  std::atomic<std::thread::id> sampled_on;
  boost::asio::io_context loop;
  std::thread::id loop_thread;
  boost::asio::thread_pool pool(1);
  std::optional<HeapGuard> guard;
  guard.emplace(pool.get_executor(), budget, [&] {
    sampled_on = std::this_thread::get_id();
    if (slow) std::this_thread::sleep_for(300ms);  // as a walk of a large heap would
    ++samples;
    return heap.load();
  }, 5ms);

  // The loop ticks every 5 ms while samples come; its longest gap is measured.
  auto timer = std::make_shared<boost::asio::steady_timer>(loop);
  auto last = std::chrono::steady_clock::now();
  auto worst = std::chrono::steady_clock::duration::zero();
  std::function<void()> tick = [&] {
    const auto now = std::chrono::steady_clock::now();
    worst = std::max(worst, now - last);
    last = now;
    timer->expires_after(5ms);
    timer->async_wait([&](const boost::system::error_code& error) {
      if (!error) tick();
    });
  };
  boost::asio::post(loop, [&] {
    loop_thread = std::this_thread::get_id();
    last = std::chrono::steady_clock::now();
    tick();
  });
  loop.run_for(60ms);
  EXPECT_TRUE(budget->try_reserve("a", 2 * kMiB));
  heap = 100 * kMiB;  // past the mark
  slow = true;
  loop.run_for(700ms);
  EXPECT_FALSE(budget->try_reserve("a", 2 * kMiB));
  EXPECT_LT(worst, 250ms) << "a slow sample held up the loop";
  EXPECT_NE(sampled_on.load(), loop_thread);
  EXPECT_NE(sampled_on.load(), std::this_thread::get_id());

  slow = false;
  guard.reset();
  const int after = samples.load();
  heap = kMiB;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(samples.load(), after) << "sampled after the guard went";
  EXPECT_FALSE(budget->try_reserve("a", 2 * kMiB)) << "a sample came after the guard went";
}

// A guard with a long period stops at once when it goes.
TEST(HeapGuardTest, GoesWithoutWaitingOutItsPeriod) {
  auto budget = std::make_shared<MemoryBudget>(1000);
  boost::asio::thread_pool pool(1);
  std::optional<HeapGuard> guard;
  guard.emplace(pool.get_executor(), budget, [] { return std::size_t{0}; }, 1h);
  std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  guard.reset();
  pool.join();  // its wait was cancelled: nothing keeps the pool
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Resident bytes of this process, as the system counts them.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The allocator's figure follows what is held, in large blocks and in small ones, and
// the memory freed goes back to the system, without further allocations, while a guard
// runs.
TEST(AllocatorTest, ItsFigureFollowsWhatIsHeldAndFreedMemoryGoesBack) {
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(allocator_keeps_figures()) << "a normal build links an allocator with figures";
#endif
  if (!allocator_keeps_figures()) GTEST_SKIP() << "this allocator keeps no figures";
  const std::size_t before = allocator_heap_in_use();
  EXPECT_GT(before, 0u);
  std::size_t resident_held = 0;
  {
    auto large = std::make_unique<char[]>(64 * kMiB);
    std::memset(large.get(), 1, 64 * kMiB);
    std::vector<std::unique_ptr<char[]>> small;
    for (int i = 0; i < 64 * 1024; ++i) {
      small.push_back(std::make_unique<char[]>(1000));
      std::memset(small.back().get(), 1, 1000);
    }
    std::vector<std::unique_ptr<char[]>> medium;
    for (int i = 0; i < 1024; ++i) {
      medium.push_back(std::make_unique<char[]>(64 * 1024));
      std::memset(medium.back().get(), 1, 64 * 1024);
    }
    const std::size_t held = allocator_heap_in_use();
    EXPECT_GE(held, before + 64 * kMiB + 64 * 1000 * 1000 + 64 * kMiB);
    EXPECT_LE(held, before + 64 * kMiB + 64 * 1024 * 1024 + 80 * kMiB);
    resident_held = resident_bytes();
  }
  EXPECT_LT(allocator_heap_in_use(), before + 8 * kMiB);
  // Purged by the guard's releases: within a few seconds with nothing else allocating.
  boost::asio::thread_pool pool(1);
  const HeapGuard guard(pool.get_executor(), std::make_shared<MemoryBudget>());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (resident_bytes() > resident_held - 150 * kMiB && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_LE(resident_bytes(), resident_held - 150 * kMiB) << "freed memory stayed resident";
}

}  // namespace
}  // namespace quorlan_mcp::common
