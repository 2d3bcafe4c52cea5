#pragma once
// The payload budget's last guard: what the allocator really holds, sampled every
// 100 ms on a thread of the guard's own and handed to the budget
// (MemoryBudget::observe_heap), so that memory no path counted still leaves no room.
// No event loop ever waits for a sample. Stops with the guard.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "common/allocator.hpp"

namespace quorlan_mcp::common {

class MemoryBudget;

class HeapGuard {
 public:
  using Probe = std::function<std::size_t()>;
  static constexpr std::chrono::milliseconds kPeriod{100};

  // Samples `probe` every `period` on the guard's thread until destroyed. Without a
  // thread (none could start) nothing is sampled: a warning, and the heap is not judged.
  explicit HeapGuard(std::shared_ptr<MemoryBudget> budget, Probe probe = allocator_heap_in_use,
                     std::chrono::milliseconds period = kPeriod);
  // Stops the thread and waits for it: no sample is handed over after it returns.
  ~HeapGuard();
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

 private:
  void run(const std::stop_token& stop);

  std::shared_ptr<MemoryBudget> budget_;
  Probe probe_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: started once the rest is set
};

}  // namespace quorlan_mcp::common
