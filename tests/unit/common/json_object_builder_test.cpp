// The index of large objects: keys chosen to collide under the library's fixed-seed
// string hash still cost a bounded number of probes each.
#include <gtest/gtest.h>

#include <charconv>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/object_builder.hpp"

namespace json = quorlan_mcp::json;

namespace {

// `count` distinct keys whose std::hash agrees in the low `bits` bits: what a sender
// can compute once, offline, against an index that hashes with it.
std::vector<std::string> keys_colliding_under_std_hash(std::size_t count, unsigned bits) {
  const std::size_t mask = (std::size_t{1} << bits) - 1;
  const std::hash<std::string_view> hash;
  std::vector<std::string> keys;
  char text[24] = {'k'};
  std::size_t target = 0;
  for (std::size_t n = 0; keys.size() < count; ++n) {
    const std::string_view key(text, std::to_chars(text + 1, text + sizeof text, n).ptr);
    if (n == 0) target = hash(key) & mask;
    if ((hash(key) & mask) == target) keys.emplace_back(key);
  }
  return keys;
}

TEST(JsonObjectBuilder, KeysCollidingUnderStdHashCostBoundedProbesAndKeepTheRepeatedKeyRule) {
  // 1,000 members index into 2,048 slots: 11 shared bits send every key of the
  // fixed-seed hash to one slot, some 760,000 probes in all.
  constexpr std::size_t kKeys = 1000;
  const std::vector<std::string> keys = keys_colliding_under_std_hash(kKeys, 11);

  json::Value out;
  json::ObjectBuilder builder(out);
  std::vector<std::pair<std::string, json::Value>> expected;
  std::unordered_map<std::string, std::size_t> position;
  std::size_t adds = 0;
  const auto add = [&](const std::string& key, json::Value value) {
    builder.add(key, value);
    ++adds;
    const auto [at, fresh] = position.try_emplace(key, expected.size());
    if (fresh)
      expected.emplace_back(key, std::move(value));
    else
      expected[at->second].second = std::move(value);
  };
  for (std::size_t i = 0; i < kKeys; ++i) {
    add(keys[i], json::Value(i));
    // Every third member repeats an earlier key, from the short scan's range on.
    if (i % 3 == 2) add(keys[i / 2], json::Value("again " + std::to_string(i)));
  }

  ASSERT_EQ(out.size(), expected.size());
  std::size_t at = 0;
  for (const auto& [key, value] : out.items()) {
    EXPECT_EQ(key, expected[at].first) << "member " << at;
    EXPECT_EQ(value, expected[at].second) << "member " << at;
    ++at;
  }
  // Linear probing at most half full: a few probes per add and per member moved when
  // the index grows.
  EXPECT_LE(builder.probes(), 10 * adds) << adds << " adds";
}

}  // namespace
