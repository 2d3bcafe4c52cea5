#pragma once
// The emergency reserve: a few mappings taken at start-up and given back, one at a
// time, by the process's new-handler when an allocation fails. The allocation is then
// tried again and the work in progress finishes, its destructors included (they may
// allocate: nlohmann's values destroy their children through a vector, Asio posts a
// coroutine's unwinding). The last slices are kept for a thread on its way out of a
// failure (unwinding, or in a handler): once the others are spent, operator new throws
// std::bad_alloc, and the request's unwinding still finds memory. While the reserve is not whole the process refuses new work
// (ready() is false), and each ask takes back what memory has come back.
#include <cstddef>

#include "common/error.hpp"

namespace quorlan_mcp::common::memory_reserve {

inline constexpr std::size_t kSlices = 4;
inline constexpr std::size_t kSliceBytes = 256 * 1024;
inline constexpr std::size_t kKeptForUnwinding = 2;

// Takes the reserve and makes its release the process's new-handler. Once, at start,
// before any thread; the error says why the memory could not be had.
Status install();

// True when the reserve is whole. When it is not, takes back what it can first; a
// change either way is logged once.
bool ready();

// The slices held now (for tests).
std::size_t held();

}  // namespace quorlan_mcp::common::memory_reserve
