#pragma once
// The test binary's own global allocation functions: malloc, and when an allocation
// fails the standard's loop, which calls the new-handler (the process's memory
// reserve) and tries again, or throws std::bad_alloc when there is none. A test can
// make memory run short: from the nth allocation on, allocations fail; each call of
// the new-handler (a reserve slice given back) lets `credit` more bytes through, and
// what is freed meanwhile comes back too. The thread that made it short is spared.
#include <cstddef>

namespace quorlan_test {

class ShortMemory {
 public:
  ShortMemory(std::size_t after, std::size_t credit);
  ~ShortMemory();
  ShortMemory(const ShortMemory&) = delete;
  ShortMemory& operator=(const ShortMemory&) = delete;

  // Allocations that failed so far.
  std::size_t failures() const;
};

}  // namespace quorlan_test
