#include "common/heap_guard.hpp"

#include <system_error>

#include "common/log.hpp"
#include "common/memory_budget.hpp"

namespace quorlan_mcp::common {

HeapGuard::HeapGuard(std::shared_ptr<MemoryBudget> budget, Probe probe, std::chrono::milliseconds period)
    : budget_(std::move(budget)), probe_(std::move(probe)), period_(period) {
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error& e) {
    QN_WARN("quorlan_mcp::budget", "the heap sampler could not start: the heap is not judged", {"error", e.what()});
  }
}

// The thread, the last member, is stopped and joined first.
HeapGuard::~HeapGuard() = default;

void HeapGuard::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    lock.unlock();
    try {
      budget_->observe_heap(probe_());
    } catch (...) {
      // A sample that could not be handled (memory short) leaves it to the next.
    }
    lock.lock();
    wake_.wait_for(lock, stop, period_, [] { return false; });
  }
}

}  // namespace quorlan_mcp::common
