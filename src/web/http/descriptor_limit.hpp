#pragma once
// The process's limit on open descriptors and the connection cap derived from it.
#include <cstddef>
#include <cstdint>

namespace quorlan_mcp::web::http {

// Connections kept open at once, whatever the descriptor limit.
inline constexpr std::size_t kMaxConnections = 16384;

// Raises the soft limit on open descriptors to the hard limit (where the system
// allows) and returns the soft limit in force afterwards; 0 when it cannot be read.
std::uint64_t raise_descriptor_limit();

// The soft limit in force; 0 when it cannot be read.
std::uint64_t descriptor_limit();

// How many client connections to keep open with `descriptors` descriptors: a reserve
// stays free for the store, outgoing calls and accepting a connection only to close
// it (at least 64, a quarter of a large limit); never above kMaxConnections, never 0.
std::size_t connection_cap(std::uint64_t descriptors);

}  // namespace quorlan_mcp::web::http
