#pragma once
// The test binary's own global allocation functions (plain malloc and free), with two
// knobs for the tests: allocations from a size on can be made to fail, and the largest
// allocation asked for is recorded.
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

// The largest allocation asked for since the last reset, in the whole process.
std::size_t largest_allocation();
void reset_largest_allocation();

}  // namespace quorlan_mcp::web::testing
