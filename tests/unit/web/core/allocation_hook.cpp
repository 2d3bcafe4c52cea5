/*
 * Replaces the global operator new and delete of the test binary so that every allocation passes
 * through allocate before malloc. allocate throws once a size reaches the process-wide failure
 * threshold, counts sizes at or above its thread's counting threshold, and keeps a running maximum
 * of the sizes asked for. The RAII classes set a threshold when they are built and restore
 * SIZE_MAX, which no size can reach, when they are destroyed.
 */
#include "allocation_hook.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> fail_from{SIZE_MAX};
std::atomic<std::size_t> largest{0};
// Being thread_local, the counting threshold and the counter see only allocations made on their
// own thread.
thread_local std::size_t count_from = SIZE_MAX;
thread_local std::size_t counted = 0;

void* allocate(std::size_t size) {
  // Failure is checked first, so a refused size is neither counted nor recorded as the largest.
  if (size >= fail_from.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (size >= count_from) ++counted;
  std::size_t seen = largest.load(std::memory_order_relaxed);
  // A failed compare_exchange reloads seen, so the loop ends once this size is stored or a larger
  // one is already there.
  while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, so a request for 0 bytes asks for 1, and a null then always means
  // out of memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Forced failures throw bad_alloc as well, so the nothrow forms turn them into nullptr too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorlan_mcp::web::testing {

FailingAllocations::FailingAllocations(std::size_t bytes) { fail_from.store(bytes); }
FailingAllocations::~FailingAllocations() { fail_from.store(SIZE_MAX); }

CountedAllocations::CountedAllocations(std::size_t bytes) {
  // The counter is zeroed before the threshold takes effect.
  counted = 0;
  count_from = bytes;
}
CountedAllocations::~CountedAllocations() { count_from = SIZE_MAX; }
std::size_t CountedAllocations::count() const { return counted; }

std::size_t largest_allocation() { return largest.load(); }
void reset_largest_allocation() { largest.store(0); }

}  // namespace quorlan_mcp::web::testing
