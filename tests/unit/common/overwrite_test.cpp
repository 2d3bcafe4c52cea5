// overwrite_with: the string ends up exactly the size asked for, and the writer is
// given that size, however the string grows.
#include "common/overwrite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorlan_mcp::common {
namespace {

TEST(OverwriteWith, WritesTheSizeAskedForWhateverTheCapacity) {
  const struct Case {
    const char* name;
    std::string before;
    std::size_t reserved;
    std::size_t size;
  } cases[] = {
      {"empty, grown past twice its capacity", "", 0, 1000},
      // libstdc++ grows to twice the old capacity here, and g++ 12 hands that on.
      {"grown by less than twice its capacity", std::string(40'000, ' '), 0, 70'000},
      {"within its capacity", "abc", 4096, 100},
      {"shrunk", std::string(500, 'k'), 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.before;
    text.reserve(c.reserved);
    std::size_t given = 0;
    overwrite_with(text, c.size, [&](char* out, std::size_t n) {
      given = n;
      for (std::size_t i = c.before.size(); i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
    });
    EXPECT_EQ(given, c.size);
    ASSERT_EQ(text.size(), c.size);
    const std::size_t kept = std::min(c.before.size(), c.size);
    EXPECT_EQ(text.substr(0, kept), c.before.substr(0, kept));  // the old bytes stay
    for (std::size_t i = kept; i < c.size; ++i) ASSERT_EQ(text[i], static_cast<char>('a' + i % 26)) << i;
  }
}

}  // namespace
}  // namespace quorlan_mcp::common
