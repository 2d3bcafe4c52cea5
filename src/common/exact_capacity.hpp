#pragma once
// A string grown to an exact capacity: std::string's reserve may give up to twice the
// capacity it had, which for a large buffer sized from a known length is that much
// memory more.
#include <cstddef>
#include <string>

namespace quorlan_mcp::common {

// Makes `text`'s capacity `capacity` (its bytes kept) when it has less; one copy of
// its bytes, as reserve makes.
inline void reserve_exactly(std::string& text, std::size_t capacity) {
  if (capacity <= text.capacity()) return;
  if (capacity / 2 >= text.capacity()) {
    text.reserve(capacity);  // far enough past the old capacity to be taken as asked
    return;
  }
  std::string larger;
  larger.reserve(capacity);
  larger.append(text);
  text.swap(larger);
}

}  // namespace quorlan_mcp::common
