#pragma once
// A string hash keyed once per process (SipHash-2-4 under a random key), for tables
// whose keys come from outside: under a fixed seed, keys that all fall into one
// bucket can be computed ahead of time and sent to every instance.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorlan_mcp::common {

// The hash of `bytes` under this process's key, drawn on first use; the same for the
// same bytes for the whole life of the process.
std::uint64_t keyed_hash(std::string_view bytes) noexcept;

// A table's Hash: transparent, so a table keyed by std::string with std::equal_to<>
// looks up a string_view without building a string.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return keyed_hash(key); }
};

}  // namespace quorlan_mcp::common
