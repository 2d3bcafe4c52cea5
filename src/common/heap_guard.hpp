#pragma once
// The payload budget's last guard: what the allocator really holds, sampled every
// 250 ms on one executor and handed to the budget (MemoryBudget::observe_heap), so
// that memory no path counted still leaves no room. Stops with the guard.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace quorlan_mcp::common {

class MemoryBudget;

// Bytes the allocator holds for the program now (glibc: in use in its heaps and in
// blocks mapped apart), not what the system counts as resident. 0 when unknown (an
// allocator that keeps no such figures, as under the address sanitizer).
std::size_t allocator_heap_in_use();

class HeapGuard {
 public:
  using Probe = std::function<std::size_t()>;
  static constexpr std::chrono::milliseconds kPeriod{250};

  // Samples `probe` on `executor` (its timer lives there) until destroyed.
  HeapGuard(boost::asio::any_io_executor executor, std::shared_ptr<MemoryBudget> budget,
            Probe probe = allocator_heap_in_use, std::chrono::milliseconds period = kPeriod);
  ~HeapGuard();
  HeapGuard(const HeapGuard&) = delete;
  HeapGuard& operator=(const HeapGuard&) = delete;

 private:
  struct Sampler;
  std::shared_ptr<Sampler> sampler_;
};

}  // namespace quorlan_mcp::common
