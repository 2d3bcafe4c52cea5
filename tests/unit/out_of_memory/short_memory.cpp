/*
 * Replaces the global operator new and delete so a test can make allocations fail on demand.
 * Constructing a ShortMemory arms the shared counters: on other threads the next `after`
 * allocations pass, and after that each allocation must be paid in full from credit. Credit grows
 * by the given bytes after each new-handler call, and by the usable size of each block freed while
 * memory is short. An unpaid allocation is counted in `failed` and runs the standard new-handler
 * loop, or throws std::bad_alloc when no handler is set.
 */
#include "short_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<std::size_t> countdown{0};
std::atomic<std::size_t> credit{0};
std::size_t credit_per_release = 0;
std::atomic<std::size_t> failed{0};
// The thread that made memory short, which drives the test, is spared.
thread_local bool spared = false;

// True when memory is short for `size` bytes now.
bool short_for(std::size_t size) {
  if (spared || !armed.load(std::memory_order_acquire)) return false;
  std::size_t left = countdown.load(std::memory_order_relaxed);
  // Free allocations are spent first; a failed weak exchange reloads `left`, so the loop retries
  // under contention.
  while (left > 0)
    if (countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  std::size_t have = credit.load(std::memory_order_relaxed);
  // With the countdown spent, the whole size comes out of credit: 100 bytes of credit pays a
  // 64-byte request and leaves 36, but cannot pay a 128-byte one.
  while (have >= size)
    if (credit.compare_exchange_weak(have, have - size, std::memory_order_relaxed)) return false;
  failed.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void* allocate(std::size_t size) {
  if (size == 0) size = 1;
  for (;;) {
    if (!short_for(size))
      if (void* p = std::malloc(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
    // The credit is added after the handler returns, so the next pass through short_for can
    // succeed.
    credit.fetch_add(credit_per_release, std::memory_order_relaxed);
  }
}

void release(void* p) noexcept {
  if (!p) return;
  // Frees made during the countdown return no credit.
  if (armed.load(std::memory_order_acquire) && countdown.load(std::memory_order_relaxed) == 0)
    credit.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace quorlan_test {

ShortMemory::ShortMemory(std::size_t after, std::size_t bytes) {
  failed.store(0);
  credit.store(0);
  credit_per_release = bytes;
  countdown.store(after);
  spared = true;
  armed.store(true, std::memory_order_release);
}

ShortMemory::~ShortMemory() {
  armed.store(false, std::memory_order_release);
  spared = false;
}

std::size_t ShortMemory::failures() const { return failed.load(); }

}  // namespace quorlan_test
