#include "common/allocator.hpp"

#if QN_JEMALLOC
#include <jemalloc/jemalloc.h>

#include <cstdint>

// Read by jemalloc when it starts. A background thread purges freed pages (dirty ones
// after a second, no lazily freed ones kept), so memory goes back to the system after
// a load even when nothing allocates; two such threads serve every arena.
extern "C" {
const char* malloc_conf = "background_thread:true,max_background_threads:2,dirty_decay_ms:1000,muzzy_decay_ms:0";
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
  }
  std::size_t epoch[1] = {};
  std::size_t epoch_length = 1;
  std::size_t allocated[2] = {};
  std::size_t allocated_length = 2;
  bool ok = false;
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

#else

bool allocator_keeps_figures() noexcept { return false; }

std::size_t allocator_heap_in_use() noexcept { return 0; }

#endif

}  // namespace quorlan_mcp::common
