#pragma once
// The test binary's own global allocation functions (plain malloc and free), with
// knobs for the tests: allocations from a size on can be made to fail or counted, and
// the largest allocation asked for is recorded.
#include <cstddef>

namespace quorlan_mcp::web::testing {

// While it lives, every allocation of at least `bytes` throws std::bad_alloc.
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t bytes);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// While it lives, counts the allocations of at least `bytes` that its thread asks for.
class CountedAllocations {
 public:
  explicit CountedAllocations(std::size_t bytes);
  ~CountedAllocations();
  CountedAllocations(const CountedAllocations&) = delete;
  CountedAllocations& operator=(const CountedAllocations&) = delete;
  std::size_t count() const;
};

// The largest allocation asked for since the last reset, in the whole process.
std::size_t largest_allocation();
void reset_largest_allocation();

}  // namespace quorlan_mcp::web::testing
