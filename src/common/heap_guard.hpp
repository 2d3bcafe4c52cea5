#pragma once
// The payload budget's last guard: what the allocator really holds, sampled every
// 100 ms on the blocking pool and handed to the budget (MemoryBudget::observe_heap),
// so that memory no path counted still leaves no room. No event loop ever waits for a
// sample. Every second it also lets the allocator give freed pages back to the system.
// Stops with the guard.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "common/allocator.hpp"

namespace quorlan_mcp::common {

class MemoryBudget;

class HeapGuard {
 public:
  using Probe = std::function<std::size_t()>;
  static constexpr std::chrono::milliseconds kPeriod{100};
  static constexpr int kSamplesPerRelease = 10;

  // Samples `probe` every `period` on `executor` (the blocking pool: its timer and its
  // samples run there) until destroyed.
  HeapGuard(boost::asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget,
            Probe probe = allocator_heap_in_use, std::chrono::milliseconds period = kPeriod);
  // No sample is handed over after it returns.
  ~HeapGuard();
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

 private:
  struct Sampler;
  std::shared_ptr<Sampler> sampler_;
};

}  // namespace quorlan_mcp::common
