#pragma once
// Sizes a string to `n` bytes that `fill` writes in place, without zeroing them first.
// g++ 12's resize_and_overwrite hands its operation the grown capacity instead of the
// size asked for, so every such call goes through here: `fill` gets `n`, and `n` is
// the new size.
#include <cstddef>
#include <string>
#include <utility>

namespace quorlan_mcp::common {

// `fill(char* out, std::size_t n)` writes out[0, n); the bytes before the string's
// old size are still there (up to n), as with resize_and_overwrite.
template <class Fill>
void overwrite_with(std::string& text, std::size_t n, Fill&& fill) {
  text.resize_and_overwrite(n, [&](char* out, std::size_t) {
    std::forward<Fill>(fill)(out, n);
    return n;
  });
}

}  // namespace quorlan_mcp::common
