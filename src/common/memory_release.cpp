/*
 * Tunes the glibc allocator with mallopt at start and, after a large message, posts one
 * malloc_trim to the blocking executor; elsewhere than glibc the allocator calls compile away.
 */
#include "common/memory_release.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/post.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorlan_mcp::common {

void map_large_blocks_apart() {
#if defined(__GLIBC__)
  // A fixed threshold also stops the allocator from raising it after each large free.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(MemoryRelease::kLargeBlock));
#endif
}

void limit_heap_arenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency()) + 4));
#endif
}

void MemoryRelease::after_message(std::size_t bytes, const boost::asio::any_io_executor& blocking) {
  if (bytes < kLargeMessage || queued_.exchange(true)) return;
  boost::asio::post(blocking, [self = shared_from_this()] {
    // Cleared before the trim runs, so a large message arriving during it queues another.
    self->queued_ = false;
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  });
}

}  // namespace quorlan_mcp::common
