/*
 * Checks the settings and allowlist store functions against the fixture database. must unwraps
 * each result, advance moves the fixture clock forward, and rows carry kStart as their time until
 * the clock moves. The tests pin the key ordering, upsert behaviour, exact-match lookups, and the
 * creation time that survives when an entry is added again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.hpp"

namespace quorlan_mcp::db {
namespace {

using testing::DbTest;
using testing::must;

using AdminStore = DbTest;

TEST_F(AdminStore, SettingsUpsertAndSortByBytes) {
  // Keys sort by byte value: 'B' (0x42) and 'Z' (0x5A) come before '_' (0x5F), which comes before
  // 'a' (0x61).
  for (const char* key : {"beta", "Beta", "alpha", "Zeta", "_x"}) must(set_setting(pool_, key, "v1"));
  // Setting an existing key again replaces its value instead of adding a sixth row.
  must(set_setting(pool_, "alpha", "v2"));
  std::vector<std::string> keys;
  for (const auto& row : must(list_settings(pool_))) keys.push_back(row.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Beta", "Zeta", "_x", "alpha", "beta"}));
  // In the byte order above, "alpha" is at index 3 and carries the later value.
  EXPECT_EQ(must(list_settings(pool_))[3], (SettingRow{"alpha", "v2"}));
}

// An empty text is stored as an empty text, never as NULL, whatever its view points at.
TEST_F(AdminStore, EmptyTextsAreStoredAsEmptyTexts) {
  // A default-constructed view has a null data pointer, yet it must still be stored as "".
  must(set_setting(pool_, "empty", std::string_view()));
  must(add_allowlist_entry(pool_, std::string_view(), std::string_view()));
  EXPECT_EQ(must(list_settings(pool_)), (std::vector<SettingRow>{{"empty", ""}}));
  EXPECT_TRUE(must(is_allowlisted(pool_, std::string_view())));
  // The time is kStart because the clock has not moved.
  EXPECT_EQ(must(list_allowlist(pool_)), (std::vector<AllowlistRow>{{"", "", kStart}}));
}

// Re-adding "ann" replaces its second field but keeps its original time. The list puts the newer
// entry first: bob at kStart + 30 before ann at kStart.
TEST_F(AdminStore, AllowlistReAddKeepsCreationTime) {
  must(add_allowlist_entry(pool_, "ann", "admin"));
  advance(30);
  must(add_allowlist_entry(pool_, "bob@example.com", std::nullopt));
  advance(30);
  must(add_allowlist_entry(pool_, "ann", "root"));
  EXPECT_EQ(must(list_allowlist(pool_)),
            (std::vector<AllowlistRow>{{"bob@example.com", std::nullopt, kStart + 30}, {"ann", "root", kStart}}));
}

TEST_F(AdminStore, AllowlistMatchIsExact) {
  must(add_allowlist_entry(pool_, "Ann", "admin"));
  struct Case {
    std::string probe;
    bool allowed;
  };
  // Matching is by exact bytes, with no case folding or trimming, and an empty probe does not
  // match.
  const Case cases[] = {{"Ann", true}, {"ann", false}, {"ANN", false}, {" Ann", false}, {"Ann ", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(must(is_allowlisted(pool_, c.probe)), c.allowed) << '"' << c.probe << '"';
}

TEST_F(AdminStore, AllowlistRemoval) {
  must(add_allowlist_entry(pool_, "ann", "admin"));
  // Removing a name that is not on the list succeeds and leaves the other entries alone.
  must(remove_allowlist_entry(pool_, "nobody"));
  EXPECT_TRUE(must(is_allowlisted(pool_, "ann")));
  must(remove_allowlist_entry(pool_, "ann"));
  EXPECT_FALSE(must(is_allowlisted(pool_, "ann")));
  EXPECT_TRUE(must(list_allowlist(pool_)).empty());
}

}  // namespace
}  // namespace quorlan_mcp::db
