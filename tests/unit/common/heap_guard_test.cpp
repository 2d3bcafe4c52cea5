#include "common/heap_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "common/memory_budget.hpp"

namespace quorlan_mcp::common {
namespace {

using namespace std::chrono_literals;

// The guard hands each sample to the budget on its loop, and lets the loop end once
// it goes.
TEST(HeapGuardTest, FeedsTheBudgetItsSamplesUntilItGoes) {
  boost::asio::io_context loop;
  constexpr std::size_t kMiB = 1024 * 1024;
  auto budget = std::make_shared<MemoryBudget>(64 * kMiB);
  std::atomic<std::size_t> heap = 10 * kMiB;
  std::atomic<int> samples = 0;
  std::optional<HeapGuard> guard;
  guard.emplace(loop.get_executor(), budget, [&] {
    ++samples;
    return heap.load();
  }, 5ms);
  loop.run_for(30ms);
  EXPECT_TRUE(budget->try_reserve("a", 2 * kMiB));
  heap = 100 * kMiB;  // past the mark
  loop.run_for(30ms);
  EXPECT_FALSE(budget->try_reserve("a", 2 * kMiB));
  EXPECT_GE(samples.load(), 4);
  guard.reset();
  loop.restart();
  loop.run_for(5s);
  EXPECT_TRUE(loop.stopped()) << "nothing of the guard is left on the loop";
}

TEST(HeapGuardTest, TheAllocatorsFigureGrowsWithWhatIsHeld) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no such figures";
#endif
  const std::size_t before = allocator_heap_in_use();
  auto block = std::make_unique<char[]>(8 * 1024 * 1024);
  block[0] = 1;
  EXPECT_GE(allocator_heap_in_use(), before + 8 * 1024 * 1024);
}

}  // namespace
}  // namespace quorlan_mcp::common
