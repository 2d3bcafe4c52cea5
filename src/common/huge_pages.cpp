#include "common/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace quorlan_mcp::common {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
}  // namespace

void prefer_huge_pages(void* data, std::size_t bytes) {
  if (bytes < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
  // Advice only: refused (no huge pages here), the buffer takes ordinary pages.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)first;
  (void)end;
#endif
}

}  // namespace quorlan_mcp::common
