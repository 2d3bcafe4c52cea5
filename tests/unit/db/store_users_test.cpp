/*
 * Checks the user store against the fixture database: upsert and lookup, listing order, uniqueness
 * of the external user id, and disable_user. disable_user sets the status and revokes that user's
 * access and refresh tokens in one transaction. Other tests corrupt column storage types, or
 * delete rows directly with raw_exec to check the error chains and cascades.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_fixture.hpp"

namespace quorlan_mcp::db {
namespace {

using testing::DbTest;
using testing::must;
using testing::raw_exec;
using testing::raw_int;

using UserStore = DbTest;

TEST_F(UserStore, UnknownIdIsNoRow) {
  // Id 4242 has no row in the fresh database, which gives an empty result rather than an error.
  EXPECT_EQ(must(get_user_by_id(pool_, 4242)), std::nullopt);
}

TEST_F(UserStore, UpsertInsertsActiveUser) {
  // A new user comes back with a positive id, status "active", the given admin flag and kStart as
  // its creation time.
  const UserRow user = must(upsert_user(pool_, "ost-1", "a@example.com", "Ann", true));
  EXPECT_GT(user.id, 0);
  EXPECT_EQ(user.ostrum_user_id, "ost-1");
  EXPECT_EQ(user.email, "a@example.com");
  EXPECT_EQ(user.display_name, "Ann");
  EXPECT_TRUE(user.is_admin);
  EXPECT_EQ(user.status, "active");
  EXPECT_EQ(user.created_at, kStart);
  EXPECT_EQ(must(get_user_by_id(pool_, user.id)), user);
}

TEST_F(UserStore, UpsertOfKnownPersonKeepsIdentityAndStatus) {
  const UserRow first = must(upsert_user(pool_, "ost-1", "a@example.com", "Ann", true));
  // The user is disabled, then upserted again 100 seconds later with no email and a new name. Id,
  // creation time and status are kept, while email, display name and admin flag are replaced, and
  // an empty email clears the stored one.
  must(disable_user(pool_, first.id));
  advance(100);
  const UserRow again = must(upsert_user(pool_, "ost-1", std::nullopt, "Ann B", false));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.created_at, first.created_at);
  EXPECT_EQ(again.status, "disabled");
  EXPECT_EQ(again.email, std::nullopt);
  EXPECT_EQ(again.display_name, "Ann B");
  EXPECT_FALSE(again.is_admin);
  EXPECT_EQ(raw_int(pool_, "SELECT COUNT(*) FROM users"), 1);
}

TEST_F(UserStore, OstrumUserIdIsUniqueAndIdsAreNeverReused) {
  const std::int64_t first = make_user("ost-1");
  // A direct insert bypasses the store to reach the UNIQUE constraint on the external id.
  auto duplicate = raw_exec(pool_, "INSERT INTO users (ostrum_user_id, created_at) VALUES ('ost-1', 0)");
  ASSERT_FALSE(duplicate);
  EXPECT_NE(duplicate.error().full_text().find("UNIQUE constraint failed: users.ostrum_user_id"),
            std::string::npos);
  must(raw_exec(pool_, "DELETE FROM users"));
  // Once the table is empty, a new user still gets an id above the deleted one, so ids are not
  // reused.
  EXPECT_GT(make_user("ost-2"), first);
}

TEST_F(UserStore, ListIsNewestFirstThenByDescendingId) {
  const std::int64_t old_user = make_user("old");
  advance(10);
  const std::int64_t a = make_user("a");
  // a and b share a creation second, so the tie is broken by descending id, which puts b first.
  const std::int64_t b = make_user("b");  // same second as a
  std::vector<std::int64_t> ids;
  for (const auto& user : must(list_users(pool_))) ids.push_back(user.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{b, a, old_user}));
}

TEST_F(UserStore, DisableRevokesOnlyThatUsersTokens) {
  make_client("client");
  const std::int64_t target = make_user("target");
  const std::int64_t other = make_user("other");
  // Gives each user one access and one refresh token, named with the suffix t or o.
  for (auto [user, suffix] : {std::pair{target, "t"}, std::pair{other, "o"}}) {
    must(insert_access_token(pool_, std::string("at-") + suffix, "client", user, std::nullopt, now() + 3600));
    must(insert_refresh_token(pool_, std::string("rt-") + suffix, "client", user, now() + 3600, std::nullopt));
  }
  must(disable_user(pool_, target));

  EXPECT_EQ(must(get_user_by_id(pool_, target))->status, "disabled");
  EXPECT_EQ(must(get_user_by_id(pool_, other))->status, "active");
  EXPECT_EQ(must(get_valid_access_token(pool_, "at-t", now())), std::nullopt);
  EXPECT_EQ(must(get_valid_refresh_token(pool_, "rt-t", now())), std::nullopt);
  EXPECT_NE(must(get_valid_access_token(pool_, "at-o", now())), std::nullopt);
  EXPECT_NE(must(get_valid_refresh_token(pool_, "rt-o", now())), std::nullopt);
}

TEST_F(UserStore, DisableOfUnknownIdSucceedsAndChangesNothing) {
  const std::int64_t user = make_user("u");
  // Disabling an id with no row succeeds and leaves the existing user active.
  must(disable_user(pool_, user + 100));
  EXPECT_EQ(must(get_user_by_id(pool_, user))->status, "active");
}

TEST_F(UserStore, DisableIsAllOrNothing) {
  make_client("client");
  const std::int64_t user = make_user("u");
  must(insert_access_token(pool_, "at", "client", user, std::nullopt, now() + 3600));
  must(insert_refresh_token(pool_, "rt", "client", user, now() + 3600, std::nullopt));
  // The last of the three changes fails: the first two must not stay.
  must(raw_exec(pool_,
                "CREATE TRIGGER refuse_revoke BEFORE UPDATE ON refresh_tokens "
                "BEGIN SELECT RAISE(ABORT, 'revocation refused'); END"));

  auto disabled = disable_user(pool_, user);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "revoking user refresh tokens");
  EXPECT_NE(disabled.error().full_text().find("revocation refused"), std::string::npos);

  // The status is still active and the access token is still valid, so the earlier changes were
  // rolled back.
  EXPECT_EQ(must(get_user_by_id(pool_, user))->status, "active");
  EXPECT_NE(must(get_valid_access_token(pool_, "at", now())), std::nullopt);
  // The connection went back to the pool without the open transaction.
  must(raw_exec(pool_, "DROP TRIGGER refuse_revoke"));
  // Disabling succeeds once the trigger is gone, and the access token is then revoked.
  must(disable_user(pool_, user));
  EXPECT_EQ(must(get_valid_access_token(pool_, "at", now())), std::nullopt);
}

TEST_F(UserStore, RowsWithWrongStorageTypesAreRefused) {
  struct Case {
    std::string corrupt;
    std::string error;
  };
  // Each case puts the wrong storage type in one users column; the error names the column, the
  // expected type and the type found.
  const Case cases[] = {
      {"UPDATE users SET created_at = 'yesterday'",
       "error decoding column `created_at`: expected INTEGER, found TEXT"},
      {"UPDATE users SET created_at = 1.5", "error decoding column `created_at`: expected INTEGER, found REAL"},
      {"UPDATE users SET is_admin = 'yes'", "error decoding column `is_admin`: expected INTEGER, found TEXT"},
      {"UPDATE users SET email = x'41'", "error decoding column `email`: expected TEXT or NULL, found BLOB"},
      {"UPDATE users SET ostrum_user_id = x'00'",
       "error decoding column `ostrum_user_id`: expected TEXT, found BLOB"},
  };
  for (const auto& c : cases) {
    // Starts every case from a single fresh user.
    must(raw_exec(pool_, "DELETE FROM users"));
    const std::int64_t user = make_user("u");
    must(raw_exec(pool_, c.corrupt));
    auto fetched = get_user_by_id(pool_, user);
    ASSERT_FALSE(fetched) << c.corrupt;
    EXPECT_EQ(fetched.error().chain(), (std::vector<std::string>{"fetching user by id", c.error}));
    // Listing meets the same bad row and fails under its own context.
    auto listed = list_users(pool_);
    ASSERT_FALSE(listed) << c.corrupt;
    EXPECT_EQ(listed.error().message(), "listing users");
  }
}

TEST_F(UserStore, DeletingAUserCascadesToItsTokensAndCodes) {
  make_client("client");
  const std::int64_t user = make_user("u");
  // Gives the user one row in each dependent table: an Ostrum token, a code, an access token and a
  // refresh token.
  must(upsert_ostrum_token(pool_, std::array<std::uint8_t, 32>{}, user, {.access_token = "a"}));
  must(insert_authorization_code(pool_, "code", "client", user, "http://127.0.0.1/cb", std::nullopt,
                                 std::nullopt, now() + 600));
  must(insert_access_token(pool_, "at", "client", user, std::nullopt, now() + 3600));
  must(insert_refresh_token(pool_, "rt", "client", user, now() + 3600, std::nullopt));
  // A plain delete of the user row with foreign keys on must leave all four dependent tables
  // empty.
  must(raw_exec(pool_, "DELETE FROM users WHERE id = " + std::to_string(user)));
  for (const char* table : {"ostrum_tokens", "authorization_codes", "access_tokens", "refresh_tokens"})
    EXPECT_EQ(raw_int(pool_, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

}  // namespace
}  // namespace quorlan_mcp::db
