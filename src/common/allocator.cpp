#include "common/allocator.hpp"

#if QN_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <cstdint>
#include <cstdio>

// Read by jemalloc when it starts. Freed pages go back to the system after a second
// (no lazily freed ones kept); the heap guard asks for that purge every second, so it
// happens even when nothing allocates. No background thread: each would take a stack's
// worth of address space, which a limit on it (a unit's LimitAS=) makes scarce. One
// arena, made at start: an arena made later, on a thread's first allocation, can fail
// under such a limit, and the allocator does not survive that; the threads' caches
// keep most allocations off its lock.
extern "C" {
const char* malloc_conf = "narenas:1,background_thread:false,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

namespace quorlan_mcp::common {

#if QN_JEMALLOC
namespace {

// The controls' numeric paths, looked up once.
struct Controls {
  Controls() noexcept {
    ok = ::mallctlnametomib("epoch", epoch, &epoch_length) == 0 &&
         ::mallctlnametomib("stats.allocated", allocated, &allocated_length) == 0;
    // "arena.<i>.decay" for every arena at once.
    char all[40];
    std::snprintf(all, sizeof all, "arena.%u.decay", static_cast<unsigned>(MALLCTL_ARENAS_ALL));
    can_decay = ::mallctlnametomib(all, decay, &decay_length) == 0;
  }
  std::size_t epoch[1] = {};
  std::size_t epoch_length = 1;
  std::size_t allocated[2] = {};
  std::size_t allocated_length = 2;
  std::size_t decay[3] = {};
  std::size_t decay_length = 3;
  bool ok = false;
  bool can_decay = false;
};

const Controls& controls() noexcept {
  static const Controls kControls;
  return kControls;
}

}  // namespace

bool allocator_keeps_figures() noexcept { return controls().ok; }

std::size_t allocator_heap_in_use() noexcept {
  const Controls& c = controls();
  if (!c.ok) return 0;
  // The counters are merged from the arenas when the epoch moves.
  std::uint64_t epoch = 1;
  if (::mallctlbymib(c.epoch, c.epoch_length, nullptr, nullptr, &epoch, sizeof epoch) != 0) return 0;
  std::size_t bytes = 0;
  std::size_t length = sizeof bytes;
  if (::mallctlbymib(c.allocated, c.allocated_length, &bytes, &length, nullptr, 0) != 0) return 0;
  return bytes;
}

void allocator_release_freed() noexcept {
  const Controls& c = controls();
  if (c.can_decay) ::mallctlbymib(c.decay, c.decay_length, nullptr, nullptr, nullptr, 0);
}

#else

void allocator_release_freed() noexcept {}

bool allocator_keeps_figures() noexcept { return false; }

std::size_t allocator_heap_in_use() noexcept { return 0; }

#endif

}  // namespace quorlan_mcp::common
