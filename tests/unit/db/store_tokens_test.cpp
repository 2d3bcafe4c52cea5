/*
 * Tests storage of OAuth clients, authorization codes, access and refresh tokens, and sealed
 * Ostrum tokens against the fixture database. Each test starts with one client and one user, so
 * inserts meet their foreign keys unless a case names a missing one on purpose. The tests pin the
 * expiry boundary, single-use codes, revocation counts, the combined read of a token with its user
 * and Ostrum row, and the error chain that read produces. They also pin the transactional
 * rotate_refresh_token and redeem_authorization_code, which report Stored, Spent or UserNotActive,
 * or an IssueError naming the failed step. raw_exec and raw_int reach the tables directly to
 * corrupt, revoke or count rows.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "db_fixture.hpp"

namespace quorlan_mcp::db {
namespace {

using testing::DbTest;
using testing::must;
using testing::raw_int;

// Adds a client with id "client" and one user to every test's database.
class TokenStore : public DbTest {
 protected:
  // Runs before each test body, so every test can name "client" and user_ without setting them up.
  TokenStore() {
    make_client("client");
    user_ = make_user("u");
  }
  // Id of the fixture user; user_ + 1 and user_ + 9 are used as ids with no row.
  std::int64_t user_ = 0;
};

TEST_F(TokenStore, OAuthClientRoundTrip) {
  const OAuthClientRow stored = *must(get_oauth_client(pool_, "client"));
  // The client made by the fixture has a JSON redirect array holding one loopback URI, null
  // optional fields and kStart as its time.
  EXPECT_EQ(stored, (OAuthClientRow{"client", std::nullopt, R"(["http://127.0.0.1/cb"])", std::nullopt,
                                    kStart, std::nullopt}));
  must(insert_oauth_client(pool_, "named", "[]", "My Client"));
  EXPECT_EQ(must(get_oauth_client(pool_, "named"))->client_name, "My Client");
  EXPECT_EQ(must(get_oauth_client(pool_, "nobody")), std::nullopt);

  // A second insert with the same client id fails; message() gives the store's context and
  // full_text() includes the database's constraint text.
  auto duplicate = insert_oauth_client(pool_, "client", "[]", std::nullopt);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().message(), "inserting oauth client");
  EXPECT_NE(duplicate.error().full_text().find("UNIQUE constraint failed"), std::string::npos);
}

TEST_F(TokenStore, InsertsNamingUnknownClientOrUserFailOnForeignKeys) {
  struct Case {
    std::string name;
    common::Status result;
    std::string context;
  };
  // Every insert runs while the array is initialised, and the loop below only inspects the stored
  // results.
  const Case cases[] = {
      {"code, unknown client",
       insert_authorization_code(pool_, "c1", "ghost", user_, "http://x/cb", std::nullopt, std::nullopt, now()),
       "inserting authorization code"},
      {"code, unknown user",
       insert_authorization_code(pool_, "c2", "client", user_ + 9, "http://x/cb", std::nullopt, std::nullopt, now()),
       "inserting authorization code"},
      {"access token, unknown client", insert_access_token(pool_, "a1", "ghost", user_, std::nullopt, now()),
       "inserting access token"},
      {"access token, unknown user", insert_access_token(pool_, "a2", "client", user_ + 9, std::nullopt, now()),
       "inserting access token"},
      {"refresh token, unknown client", insert_refresh_token(pool_, "r1", "ghost", user_, now(), std::nullopt),
       "inserting refresh token"},
      {"ostrum token, unknown user",
       upsert_ostrum_token(pool_, std::array<std::uint8_t, 32>{}, user_ + 9, {.access_token = "a"}),
       "upserting ostrum token"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message(), c.context) << c.name;
    EXPECT_NE(c.result.error().full_text().find("FOREIGN KEY constraint failed"), std::string::npos) << c.name;
  }
}

TEST_F(TokenStore, AuthorizationCodeRoundTripAndSingleUse) {
  // The code expires 600 seconds after the fixture's current time.
  must(insert_authorization_code(pool_, "code", "client", user_, "http://127.0.0.1/cb", "challenge", "read",
                                 now() + 600));
  EXPECT_EQ(*must(get_authorization_code(pool_, "code")),
            (AuthorizationCodeRow{"code", "client", user_, "http://127.0.0.1/cb", "challenge", "read",
                                  now() + 600, false}));
  // consume returns the number of rows it changed: 1 the first time, 0 after that and 0 for an
  // unknown code. This count is what enforces single use.
  EXPECT_EQ(must(consume_authorization_code(pool_, "code", now())), 1);
  EXPECT_EQ(must(consume_authorization_code(pool_, "code", now())), 0);
  EXPECT_TRUE(must(get_authorization_code(pool_, "code"))->used);
  EXPECT_EQ(must(consume_authorization_code(pool_, "unknown", now())), 0);

  // A used code still holds its hash, so inserting the same hash again fails.
  auto twice = insert_authorization_code(pool_, "code", "client", user_, "http://x/cb", std::nullopt,
                                         std::nullopt, now());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "inserting authorization code");
}

// expires_at equal to now is still live; one second before now is not.
TEST_F(TokenStore, ExpiryBoundaryIsTheCurrentSecond) {
  struct Case {
    std::int64_t expires_offset;
    bool live;
  };
  // Offsets of +1 and 0 seconds are live and -1 is not, so a row is live while expires_at >= now.
  const Case cases[] = {{+1, true}, {0, true}, {-1, false}};
  int n = 0;
  for (const auto& c : cases) {
    // Gives each case its own id (h0, h1, h2) so its rows do not collide with the earlier cases.
    const std::string id = "h" + std::to_string(n++);
    const std::int64_t expires = now() + c.expires_offset;
    must(insert_authorization_code(pool_, id, "client", user_, "http://x/cb", std::nullopt, std::nullopt, expires));
    must(insert_access_token(pool_, id, "client", user_, std::nullopt, expires));
    must(insert_refresh_token(pool_, id, "client", user_, expires, std::nullopt));

    EXPECT_EQ(must(consume_authorization_code(pool_, id, now())), c.live ? 1 : 0) << c.expires_offset;
    EXPECT_EQ(must(get_valid_access_token(pool_, id, now())).has_value(), c.live) << c.expires_offset;
    EXPECT_EQ(must(get_valid_access_token_with_user(pool_, id, now())).has_value(), c.live) << c.expires_offset;
    EXPECT_EQ(must(get_valid_refresh_token(pool_, id, now())).has_value(), c.live) << c.expires_offset;
  }
  // Only the access tokens at offsets +1 and 0 count as active.
  EXPECT_EQ(must(count_active_access_tokens(pool_, user_, now())), 2);
}

TEST_F(TokenStore, AccessTokensAndTheirCount) {
  EXPECT_EQ(must(count_active_access_tokens(pool_, user_, now())), 0);
  must(insert_access_token(pool_, "live", "client", user_, "read", now() + 3600));
  must(insert_access_token(pool_, "expired", "client", user_, std::nullopt, now() - 1));
  must(insert_access_token(pool_, "revoked", "client", user_, std::nullopt, now() + 3600));
  // Sets the revoked flag directly in the table.
  must(testing::raw_exec(pool_, "UPDATE access_tokens SET revoked = 1 WHERE token_hash = 'revoked'"));

  EXPECT_EQ(*must(get_valid_access_token(pool_, "live", now())),
            (AccessTokenRow{"live", "client", user_, "read", now() + 3600, false}));
  EXPECT_EQ(must(get_valid_access_token(pool_, "revoked", now())), std::nullopt);
  EXPECT_EQ(must(get_valid_access_token(pool_, "expired", now())), std::nullopt);
  // Only "live" counts: the expired and revoked tokens are excluded, and a user with no tokens
  // counts 0.
  EXPECT_EQ(must(count_active_access_tokens(pool_, user_, now())), 1);
  EXPECT_EQ(must(count_active_access_tokens(pool_, user_ + 1, now())), 0);
}

TEST_F(TokenStore, AccessTokenWithItsUserInOneRead) {
  // Kept to compare against the user part of the combined read.
  const UserRow user = *must(get_user_by_id(pool_, user_));
  const std::int64_t other = make_user("other");
  must(insert_access_token(pool_, "live", "client", user_, "read", now() + 3600));
  must(insert_access_token(pool_, "revoked", "client", user_, std::nullopt, now() + 3600));
  must(insert_access_token(pool_, "orphan", "client", other, std::nullopt, now() + 3600));
  must(testing::raw_exec(pool_, "UPDATE access_tokens SET revoked = 1 WHERE token_hash = 'revoked'"));
  // A token whose user row is gone (deleted outside the service without cascades).
  must(testing::raw_exec(pool_, "PRAGMA foreign_keys = OFF; DELETE FROM users WHERE id = " +
                                    std::to_string(other) + "; PRAGMA foreign_keys = ON"));

  EXPECT_EQ(*must(get_valid_access_token_with_user(pool_, "live", now())),
            (AccessTokenWithUser{AccessTokenRow{"live", "client", user_, "read", now() + 3600, false}, user, std::nullopt}));
  EXPECT_EQ(must(get_valid_access_token_with_user(pool_, "revoked", now())), std::nullopt);
  EXPECT_EQ(must(get_valid_access_token_with_user(pool_, "unknown", now())), std::nullopt);
  // An orphaned token is still returned, with an empty user rather than no result.
  const auto orphan = must(get_valid_access_token_with_user(pool_, "orphan", now()));
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->token.user_id, other);
  EXPECT_EQ(orphan->user, std::nullopt);

  // disable_user revokes the user's tokens, so "live" is un-revoked here to read it again. The
  // read does not filter on user status and returns the disabled user.
  must(disable_user(pool_, user_));
  must(testing::raw_exec(pool_, "UPDATE access_tokens SET revoked = 0 WHERE token_hash = 'live'"));
  EXPECT_EQ(must(get_valid_access_token_with_user(pool_, "live", now()))->user->status, "disabled");
}

TEST_F(TokenStore, AccessTokenReadCarriesTheUsersOstrumTokens) {
  const std::int64_t other = make_user("other");
  must(insert_access_token(pool_, "mine", "client", user_, std::nullopt, now() + 3600));
  must(insert_access_token(pool_, "theirs", "client", other, std::nullopt, now() + 3600));
  // A user with no Ostrum row gets an empty ostrum_token.
  EXPECT_EQ(must(get_valid_access_token_with_user(pool_, "mine", now()))->ostrum_token, std::nullopt);

  const std::array<std::uint8_t, 32> key{};
  must(upsert_ostrum_token(pool_, key, user_, {.access_token = "acc", .refresh_token = "ref", .expires_at = 77}));
  must(upsert_ostrum_token(pool_, key, other, {.access_token = "other-acc"}));
  // Each token brings its own user's row, as the row read on its own has it.
  EXPECT_EQ(must(get_valid_access_token_with_user(pool_, "mine", now()))->ostrum_token,
            *must(get_ostrum_token(pool_, user_)));
  // The other user's token carries that user's own Ostrum row, not the first user's.
  EXPECT_EQ(must(get_valid_access_token_with_user(pool_, "theirs", now()))->ostrum_token,
            *must(get_ostrum_token(pool_, other)));
}

TEST_F(TokenStore, AccessTokenWithUserNamesThePartThatFailed) {
  must(insert_access_token(pool_, "live", "client", user_, std::nullopt, now() + 3600));
  struct Case {
    std::string corrupt;
    std::string restore;
    std::vector<std::string> chain;
  };
  // Each case stores a wrong storage type in one column and then restores it. The chain's first
  // entry shows which read failed: the token fetch, or the separate user-by-id fetch.
  const Case cases[] = {
      {"UPDATE access_tokens SET scope = x'00'", "UPDATE access_tokens SET scope = NULL",
       {"fetching valid access token", "error decoding column `scope`: expected TEXT or NULL, found BLOB"}},
      {"UPDATE users SET created_at = 'yesterday'", "UPDATE users SET created_at = 0",
       {"fetching user by id", "error decoding column `created_at`: expected INTEGER, found TEXT"}},
  };
  for (const auto& c : cases) {
    must(testing::raw_exec(pool_, c.corrupt));
    auto found = get_valid_access_token_with_user(pool_, "live", now());
    ASSERT_FALSE(found) << c.corrupt;
    EXPECT_EQ(found.error().chain(), c.chain);
    must(testing::raw_exec(pool_, c.restore));
  }
  EXPECT_TRUE(must(get_valid_access_token_with_user(pool_, "live", now())));

  // A default-constructed pool is not open, so the read fails before any query, under the token
  // fetch's context.
  Pool closed;
  auto unavailable = get_valid_access_token_with_user(closed, "live", now());
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().chain(),
            (std::vector<std::string>{"fetching valid access token", "the database pool is not open"}));
}

TEST_F(TokenStore, RefreshTokenRotationChainAndSingleRevocation) {
  // 2592000 seconds is 30 days.
  must(insert_refresh_token(pool_, "first", "client", user_, now() + 2592000, std::nullopt));
  EXPECT_EQ(must(get_valid_refresh_token(pool_, "first", now()))->rotated_from, std::nullopt);

  // Revocation returns the number of rows changed, so a second revoke of the same token gives 0
  // and the caller can tell it was already spent.
  EXPECT_EQ(must(revoke_refresh_token(pool_, "first")), 1);
  EXPECT_EQ(must(revoke_refresh_token(pool_, "first")), 0) << "a revoked token cannot rotate again";
  EXPECT_EQ(must(revoke_refresh_token(pool_, "unknown")), 0);
  EXPECT_EQ(must(get_valid_refresh_token(pool_, "first", now())), std::nullopt);

  // The successor records the token it replaced in rotated_from.
  must(insert_refresh_token(pool_, "second", "client", user_, now() + 2592000, "first"));
  EXPECT_EQ(*must(get_valid_refresh_token(pool_, "second", now())),
            (RefreshTokenRow{"second", "client", user_, now() + 2592000, "first", false}));
}

// The rotation's three writes commit together; a token revoked already gets none, and
// a failing insert leaves the presented token as it was.
TEST_F(TokenStore, RotationRevokesAndStoresTheSuccessorsTogether) {
  must(insert_refresh_token(pool_, "old", "client", user_, now() + 2592000, std::nullopt));
  const NewTokenPair pair{.access_hash = "access-1",
                         .refresh_hash = "new",
                         .client_id = "client",
                         .user_id = user_,
                         .scope = std::nullopt,
                         .access_expires_at = now() + 3600,
                         .refresh_expires_at = now() + 2592000};
  // Rotating "old" revokes it and stores the new access and refresh tokens, all in one commit.
  auto rotated = rotate_refresh_token(pool_, "old", pair);
  // On failure the error carries the underlying error and the step that failed.
  ASSERT_TRUE(rotated) << rotated.error().error.full_text();
  EXPECT_EQ(*rotated, Issued::Stored);
  EXPECT_EQ(must(get_valid_refresh_token(pool_, "old", now())), std::nullopt);
  EXPECT_EQ(*must(get_valid_refresh_token(pool_, "new", now())),
            (RefreshTokenRow{"new", "client", user_, now() + 2592000, "old", false}));
  EXPECT_EQ(*must(get_valid_access_token(pool_, "access-1", now())),
            (AccessTokenRow{"access-1", "client", user_, std::nullopt, now() + 3600, false}));

  // Already revoked: nothing is written.
  NewTokenPair again = pair;
  again.access_hash = "access-2";
  again.refresh_hash = "newer";
  // "old" is already revoked, so the rotation reports Spent and the counts stay at 1 access and 2
  // refresh rows.
  rotated = rotate_refresh_token(pool_, "old", again);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(*rotated, Issued::Spent);
  EXPECT_EQ(raw_int(pool_, "SELECT COUNT(*) FROM access_tokens"), 1);
  EXPECT_EQ(raw_int(pool_, "SELECT COUNT(*) FROM refresh_tokens"), 2);

  // The successor's hash is taken: its insert fails and the revocation is undone.
  again.refresh_hash = "old";
  // "old" is taken as a refresh hash, so the insert fails. "new" stays valid and the access count
  // stays at 1, which shows the access insert was undone too.
  rotated = rotate_refresh_token(pool_, "new", again);
  ASSERT_FALSE(rotated);
  EXPECT_EQ(rotated.error().step, IssueError::Step::InsertRefresh);
  EXPECT_EQ(rotated.error().error.message(), "inserting refresh token");
  EXPECT_TRUE(must(get_valid_refresh_token(pool_, "new", now())));
  EXPECT_EQ(raw_int(pool_, "SELECT COUNT(*) FROM access_tokens"), 1);
}

// A code is marked used together with storing its pair; a used code gets none; a user
// who is not active gets none and leaves the code unused; a failing insert keeps the
// code used, as a statement that commits alone would.
TEST_F(TokenStore, RedemptionMarksTheCodeAndStoresThePairTogether) {
  // Three unused codes, one for each redemption path below.
  for (const char* code : {"c1", "c2", "c3"})
    must(insert_authorization_code(pool_, code, "client", user_, "http://x/cb", std::nullopt, std::nullopt,
                                   now() + 600));
  NewTokenPair pair{.access_hash = "access-1",
                    .refresh_hash = "refresh-1",
                    .client_id = "client",
                    .user_id = user_,
                    .scope = "read",
                    .access_expires_at = now() + 3600,
                    .refresh_expires_at = now() + 2592000};
  // Reads whether a code is marked used.
  const auto used = [this](const char* code) { return must(get_authorization_code(pool_, code))->used; };
  // (access tokens, refresh tokens)
  const auto rows = [this] {
    return std::pair(raw_int(pool_, "SELECT COUNT(*) FROM access_tokens"),
                     raw_int(pool_, "SELECT COUNT(*) FROM refresh_tokens"));
  };

  auto redeemed = redeem_authorization_code(pool_, "c1", now(), pair);
  ASSERT_TRUE(redeemed) << redeemed.error().error.full_text();
  EXPECT_EQ(*redeemed, Issued::Stored);
  EXPECT_TRUE(used("c1"));
  EXPECT_EQ(*must(get_valid_access_token(pool_, "access-1", now())),
            (AccessTokenRow{"access-1", "client", user_, "read", now() + 3600, false}));
  EXPECT_EQ(*must(get_valid_refresh_token(pool_, "refresh-1", now())),
            (RefreshTokenRow{"refresh-1", "client", user_, now() + 2592000, std::nullopt, false}));

  pair.access_hash = "access-2";
  pair.refresh_hash = "refresh-2";
  // Redeeming c1 again gives Spent and writes no rows, leaving the counts at (1, 1).
  redeemed = redeem_authorization_code(pool_, "c1", now(), pair);
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(*redeemed, Issued::Spent);
  EXPECT_EQ(rows(), (std::pair<std::int64_t, std::int64_t>(1, 1)));

  // The refresh token's hash is taken: the code and the access token stay.
  pair.refresh_hash = "refresh-1";
  // Unlike rotation, a failed redemption keeps its earlier writes: c2 stays used and access-2
  // stays, so the counts become (2, 1).
  redeemed = redeem_authorization_code(pool_, "c2", now(), pair);
  ASSERT_FALSE(redeemed);
  EXPECT_EQ(redeemed.error().step, IssueError::Step::InsertRefresh);
  EXPECT_TRUE(used("c2"));
  EXPECT_EQ(rows(), (std::pair<std::int64_t, std::int64_t>(2, 1)));

  must(disable_user(pool_, user_));
  pair.access_hash = "access-3";
  pair.refresh_hash = "refresh-3";
  // A disabled user gets UserNotActive; c3 stays unused and no rows are added.
  redeemed = redeem_authorization_code(pool_, "c3", now(), pair);
  ASSERT_TRUE(redeemed);
  EXPECT_EQ(*redeemed, Issued::UserNotActive);
  EXPECT_FALSE(used("c3"));
  EXPECT_EQ(rows(), (std::pair<std::int64_t, std::int64_t>(2, 1)));
}

// A refresh token that outlived its user's disabling rotates into nothing and stays as
// it was.
TEST_F(TokenStore, RotationOfAUserWhoIsNotActiveWritesNothing) {
  // The user is disabled before the token is inserted, so the disabling does not revoke "late".
  must(disable_user(pool_, user_));
  must(insert_refresh_token(pool_, "late", "client", user_, now() + 2592000, std::nullopt));
  auto rotated = rotate_refresh_token(pool_, "late",
                                      NewTokenPair{.access_hash = "access-1",
                                                   .refresh_hash = "new",
                                                   .client_id = "client",
                                                   .user_id = user_,
                                                   .scope = std::nullopt,
                                                   .access_expires_at = now() + 3600,
                                                   .refresh_expires_at = now() + 2592000});
  ASSERT_TRUE(rotated) << rotated.error().error.full_text();
  EXPECT_EQ(*rotated, Issued::UserNotActive);
  // The refused rotation leaves "late" valid and adds no access or refresh rows.
  EXPECT_TRUE(must(get_valid_refresh_token(pool_, "late", now())));
  EXPECT_EQ(raw_int(pool_, "SELECT COUNT(*) FROM access_tokens"), 0);
  EXPECT_EQ(raw_int(pool_, "SELECT COUNT(*) FROM refresh_tokens"), 1);
}

TEST_F(TokenStore, OstrumTokensAreSealedAndReplacedWhole) {
  std::array<std::uint8_t, 32> key;
  key.fill(9);
  // Every field is set, so the first row stores sealed access and refresh tokens, an expiry and a
  // scope.
  must(upsert_ostrum_token(pool_, key, user_,
                           {.access_token = "acc-1", .refresh_token = "ref-1", .expires_at = now() + 3600,
                            .scope = "Quorlan"}));
  const OstrumTokenRow first = *must(get_ostrum_token(pool_, user_));
  EXPECT_EQ(first.user_id, user_);
  // Stored token columns hold sealed bytes that open with the same key.
  auto opened = open_secret(key, first.access_token_enc);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "acc-1");
  ASSERT_TRUE(first.refresh_token_enc);
  opened = open_secret(key, *first.refresh_token_enc);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "ref-1");
  EXPECT_EQ(first.expires_at, now() + 3600);
  EXPECT_EQ(first.scope, "Quorlan");
  EXPECT_EQ(first.updated_at, kStart);

  advance(60);
  // Upserting only an access token replaces the whole row: the refresh token, expiry and scope
  // become empty, updated_at moves to kStart + 60, and there is still a single row.
  must(upsert_ostrum_token(pool_, key, user_, {.access_token = "acc-2"}));
  const OstrumTokenRow second = *must(get_ostrum_token(pool_, user_));
  EXPECT_EQ(second.refresh_token_enc, std::nullopt);
  EXPECT_EQ(second.expires_at, std::nullopt);
  EXPECT_EQ(second.scope, std::nullopt);
  EXPECT_EQ(second.updated_at, kStart + 60);
  EXPECT_EQ(raw_int(pool_, "SELECT COUNT(*) FROM ostrum_tokens"), 1);
  // A user with no Ostrum row reads as empty.
  EXPECT_EQ(must(get_ostrum_token(pool_, user_ + 1)), std::nullopt);
}

}  // namespace
}  // namespace quorlan_mcp::db
