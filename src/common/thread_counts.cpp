/*
 * Sizes both thread pools from the reported core count; an unknown count (0) is taken as one core.
 */
#include "common/thread_counts.hpp"

#include <algorithm>
#include <thread>

namespace quorlan_mcp::common {

unsigned io_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

unsigned blocking_thread_count() { return std::max(8u, 4 * io_thread_count()); }

}  // namespace quorlan_mcp::common
