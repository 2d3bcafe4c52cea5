#pragma once
// The allocator's own figures. Normal builds link jemalloc, whose counters cost the
// same whatever the heap holds; its settings (in allocator.cpp) give freed memory back
// to the system within about a second, from a background thread of its own. Builds
// under the address sanitizer keep its allocator, which keeps no such figures.
#include <cstddef>

namespace quorlan_mcp::common {

// Whether allocator_heap_in_use() reports a figure (false: always 0).
bool allocator_keeps_figures() noexcept;

// Bytes the program holds from the allocator now (jemalloc's `stats.allocated`, its
// counters merged first), not what the system counts as resident. 0 when unknown.
// Costs well under a millisecond and short allocator locks whatever the heap's size
// (it grows with the arenas); safe from any thread.
std::size_t allocator_heap_in_use() noexcept;

// Gives the pages freed more than the decay time ago back to the system, in every arena.
// Work in proportion to those pages: call it off the event loops.
void allocator_release_freed() noexcept;

}  // namespace quorlan_mcp::common
