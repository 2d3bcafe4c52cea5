/*
 * Tests the bearer gate in front of /mcp. bearer_token pulls the token out of an Authorization
 * value. unauthorized builds the 401 challenge, or a 500 when the challenge can't be a header
 * value. require_bearer joins these to the store and attaches a Principal to the request when the
 * token is accepted. The fixture builds a real SQLite file store in a temporary directory, so
 * expiry, revocation and user status all come from the database on each call. One test edits that
 * file through a separate sqlite3 connection to show that the next request sees the edit.
 */
#include "web/mcp_mount/bearer_auth.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "common/log_setup.hpp"
#include "db/store.hpp"
#include "support/temp_dir.hpp"

namespace quorlan_mcp::web::mcp_mount {
namespace {

namespace fs = std::filesystem;

// The exact WWW-Authenticate value every refusal carries: it points to the protected-resource
// metadata under the public base URL with no doubled slash, asks for offline_access and reports
// invalid_token even when the logged reason was kMalformed.
constexpr std::string_view kChallenge =
    R"(Bearer resource_metadata="https://mcp.example.com/.well-known/oauth-protected-resource", scope="offline_access", error="invalid_token")";

// Only "Bearer " or "bearer " with one space is taken. Spaces and tabs after it and at the end are
// trimmed, but inner ones are kept. A token left empty, or one holding a control, DEL or non-ASCII
// byte, gives nullopt.
TEST(BearerToken, HeaderForms) {
  struct Case {
    const char* name;
    std::optional<std::string_view> header;
    std::optional<std::string> token;
  } cases[] = {
      {"capital prefix", "Bearer abc", "abc"},
      {"small prefix", "bearer abc", "abc"},
      {"blanks around the token", "Bearer  \t abc \t ", "abc"},
      {"inner blanks kept", "Bearer a b", "a b"},
      {"missing", std::nullopt, std::nullopt},
      {"all capitals", "BEARER abc", std::nullopt},
      {"other mixed case", "BeArer abc", std::nullopt},
      {"prefix without its space", "Bearerabc", std::nullopt},
      {"tab instead of the space", "Bearer\tabc", std::nullopt},
      {"prefix alone", "Bearer", std::nullopt},
      {"nothing but blanks", "Bearer    \t", std::nullopt},
      {"another scheme", "Basic dXNlcjpwYXNz", std::nullopt},
      {"control byte", "Bearer ab\x01" "c", std::nullopt},
      {"delete byte", "Bearer abc\x7f", std::nullopt},
      {"non-ASCII text", "Bearer \xC3\xA9t\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bearer_token(c.header), c.token) << c.name;
}

// A trailing slash on the base is absorbed, since both bases give the same challenge, and each
// refusal is logged at debug with its reason.
TEST(Unauthorized, ChallengePointsToTheResourceMetadata) {
  // The capture starts before the calls so their debug lines under the auth_mw target are
  // recorded.
  log::CapturedLines captured("quorlan_mcp::web::auth_mw=debug");
  for (std::string_view base : {"https://mcp.example.com", "https://mcp.example.com/"}) {
    auto response = unauthorized(base, kInvalidToken);
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.headers.get("WWW-Authenticate"), kChallenge);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, "Unauthorized");
  }
  EXPECT_TRUE(captured.contains("rejecting unauthenticated /mcp request"));
  EXPECT_TRUE(captured.contains(std::string(kInvalidToken)));

  // A base holding a control byte can't form a header value, so the answer falls back to a plain
  // 500 with no challenge header.
  auto broken = unauthorized("https://mcp.example.com/\x01", kMalformed);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "failed to parse header value");
  EXPECT_FALSE(broken.headers.contains("WWW-Authenticate"));
}

// A migrated store in a temporary directory with one active user, one disabled user
// and an OAuth client.
class RequireBearerTest : public ::testing::Test {
 protected:
  // Connects to a fresh file store and registers client-1, which every issued token names. It then
  // creates two users and disables the second, so both have real ids and differ only by status.
  void SetUp() override {
    auto pool = db::connect("sqlite://" + (dir_ / "store.db").string());
    ASSERT_TRUE(pool) << pool.error().full_text();
    state_.pool = *pool;
    state_.public_base_url = "https://mcp.example.com";
    ASSERT_TRUE(db::insert_oauth_client(state_.pool, "client-1", "[]", std::nullopt));
    auto active = db::upsert_user(state_.pool, "ostrum-1", "a@example.com", "A", false);
    auto disabled = db::upsert_user(state_.pool, "ostrum-2", "b@example.com", "B", false);
    ASSERT_TRUE(active && disabled);
    active_ = active->id;
    disabled_ = disabled->id;
    // Disabling after the upsert keeps disabled_ an existing user, so refusals of its tokens come
    // from the status check and not from a missing row.
    ASSERT_TRUE(db::disable_user(state_.pool, disabled_));
  }
  void TearDown() override {
    // Drops the pool held in state_ at the end of each test.
    state_.pool = db::Pool{};
  }

  // Stores only db::hash_token of the text, so require_bearer finds the row only by hashing what
  // the client presents. expires is in unix seconds, compared against db::now_unix().
  void issue(std::string_view token, std::int64_t user, std::optional<std::string_view> scope, std::int64_t expires) {
    ASSERT_TRUE(db::insert_access_token(state_.pool, db::hash_token(token), "client-1", user, scope, expires));
  }

  // One Authorization header per value, in order. An empty vector gives a request with none, and
  // two values let tests check which one is read.
  static http::Request with_authorization(std::vector<std::string> values) {
    http::Request request;
    request.method = "POST";
    request.path = "/mcp";
    for (auto& value : values) request.headers.add("Authorization", std::move(value));
    return request;
  }

  quorlan_test::TempDir dir_{"bearer"};
  AppState state_;
  std::int64_t active_ = 0;
  std::int64_t disabled_ = 0;
};

// Each accepted spelling returns nullopt, which lets the request through, and attaches the token's
// user, client and scope.
TEST_F(RequireBearerTest, ValidTokenAttachesItsPrincipal) {
  issue("tok-live", active_, "offline_access", db::now_unix() + 3600);
  issue("tok-noscope", active_, std::nullopt, db::now_unix() + 3600);
  for (const char* header : {"Bearer tok-live", "bearer tok-live", "Bearer \t tok-live  "}) {
    auto request = with_authorization({header});
    EXPECT_EQ(require_bearer(state_, request), std::nullopt) << header;
    const auto* principal = request.extensions.get<Principal>();
    ASSERT_NE(principal, nullptr) << header;
    EXPECT_EQ(principal->user_id, active_);
    EXPECT_EQ(principal->client_id, "client-1");
    EXPECT_EQ(principal->scope, "offline_access");
    // Exactly one extension shows nothing besides the Principal was attached.
    EXPECT_EQ(request.extensions.size(), 1u);
  }
  // A token issued without a scope gives a Principal whose scope is nullopt, not an empty string.
  auto request = with_authorization({"Bearer tok-noscope"});
  EXPECT_EQ(require_bearer(state_, request), std::nullopt);
  ASSERT_NE(request.extensions.get<Principal>(), nullptr);
  EXPECT_EQ(request.extensions.get<Principal>()->scope, std::nullopt);
  // No Ostrum tokens stored: the call reads them itself.
  EXPECT_FALSE(request.extensions.get<Principal>()->credentials.has_value());
}

// When the store holds a token row for the user under state_.master_key, the Principal carries
// that row in credentials, equal to the row read back from the store.
TEST_F(RequireBearerTest, PrincipalCarriesTheUsersStoredOstrumTokens) {
  issue("tok-live", active_, std::nullopt, db::now_unix() + 3600);
  ASSERT_TRUE(db::upsert_ostrum_token(state_.pool, state_.master_key, active_,
                                      {.access_token = "ostrum-access", .expires_at = 99}));
  auto request = with_authorization({"Bearer tok-live"});
  EXPECT_EQ(require_bearer(state_, request), std::nullopt);
  const auto* principal = request.extensions.get<Principal>();
  ASSERT_NE(principal, nullptr);
  // any_cast to a pointer gives nullptr when credentials is empty or holds another type, so the
  // ASSERT catches both.
  const auto* row = std::any_cast<db::OstrumTokenRow>(&principal->credentials);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(*row, **db::get_ostrum_token(state_.pool, active_));
}

// Every refusal gets the same 401, challenge and body, and no Principal; only the logged error=
// reason differs. kMalformed is used for an absent or non-Bearer header, and kInvalidToken for
// unknown, expired or disabled-user tokens.
TEST_F(RequireBearerTest, RefusedTokensGetTheChallenge) {
  issue("tok-live", active_, std::nullopt, db::now_unix() + 3600);
  issue("tok-expired", active_, std::nullopt, db::now_unix() - 1);
  issue("tok-disabled-user", disabled_, std::nullopt, db::now_unix() + 3600);
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string_view reason;
  } cases[] = {
      {"no header", {}, kMalformed},
      {"malformed", {"Token tok-live"}, kMalformed},
      {"unknown token", {"Bearer never-issued"}, kInvalidToken},
      {"expired token", {"Bearer tok-expired"}, kInvalidToken},
      {"user disabled", {"Bearer tok-disabled-user"}, kInvalidToken},
      {"only the first header counts", {"Bearer never-issued", "Bearer tok-live"}, kInvalidToken},
  };
  for (auto& c : cases) {
    // A fresh capture per case keeps one case's log line from satisfying another case's check.
    log::CapturedLines captured("quorlan_mcp::web::auth_mw=debug");
    auto request = with_authorization(c.headers);
    auto response = require_bearer(state_, request);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, 401) << c.name;
    EXPECT_EQ(response->headers.get("WWW-Authenticate"), kChallenge) << c.name;
    EXPECT_EQ(response->body, "Unauthorized") << c.name;
    EXPECT_EQ(request.extensions.get<Principal>(), nullptr) << c.name;
    EXPECT_TRUE(captured.contains("error=" + std::string(c.reason))) << c.name;
  }
  // The reverse order passes, so it is the first header that is checked, not the presence of
  // several headers that is refused.
  auto first_valid = with_authorization({"Bearer tok-live", "Bearer never-issued"});
  EXPECT_EQ(require_bearer(state_, first_valid), std::nullopt);
}

// The token row is untouched; only the user's status changes, and the very next call refuses it,
// so the status is read on each request.
TEST_F(RequireBearerTest, DisablingAUserRefusesItsTokensAtOnce) {
  issue("tok-live", active_, std::nullopt, db::now_unix() + 3600);
  auto before = with_authorization({"Bearer tok-live"});
  EXPECT_EQ(require_bearer(state_, before), std::nullopt);
  ASSERT_TRUE(db::disable_user(state_.pool, active_));
  auto after = with_authorization({"Bearer tok-live"});
  auto response = require_bearer(state_, after);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
}

// Another program (the sqlite3 tool, say) changes the database on its own connection;
// the very next request sees the change.
TEST_F(RequireBearerTest, ChangesMadeOutsideTheServiceCountAtTheNextRequest) {
  struct Case {
    const char* name;
    std::string change;  // {token} and {user} are replaced
  } cases[] = {
      {"token revoked", "UPDATE access_tokens SET revoked = 1 WHERE token_hash = '{token}'"},
      {"token expired", "UPDATE access_tokens SET expires_at = 0 WHERE token_hash = '{token}'"},
      {"user disabled", "UPDATE users SET status = 'disabled' WHERE id = {user}"},
      {"user deleted", "DELETE FROM users WHERE id = {user}"},  // the tool runs without foreign keys
  };
  using Handle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;
  // n gives each case its own token and user, so an earlier case's edit can't affect a later one.
  int n = 0;
  for (const auto& c : cases) {
    const std::string token = "tok-outside-" + std::to_string(n++);
    auto user = db::upsert_user(state_.pool, "ostrum-" + token, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(user);
    issue(token, user->id, std::nullopt, db::now_unix() + 3600);
    auto before = with_authorization({"Bearer " + token});
    ASSERT_EQ(require_bearer(state_, before), std::nullopt) << c.name;

    std::string change = c.change;
    // Each placeholder is replaced at its first place only; 7 and 6 are the lengths of "{token}"
    // and "{user}". The token placeholder takes the stored hash, because that is what the
    // token_hash column holds.
    if (auto at = change.find("{token}"); at != std::string::npos) change.replace(at, 7, db::hash_token(token));
    if (auto at = change.find("{user}"); at != std::string::npos) change.replace(at, 6, std::to_string(user->id));
    sqlite3* raw = nullptr;
    // A second connection, opened read-write without create, edits the same file the pool uses.
    const int opened = sqlite3_open_v2((dir_ / "store.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Handle outside(raw, &sqlite3_close);
    ASSERT_EQ(opened, SQLITE_OK) << c.name;
    // Waits up to 5 s for a lock the pool may hold instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(raw, 5000);
    ASSERT_EQ(sqlite3_exec(raw, change.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    // The outside connection is closed before the next request, leaving only the service's handles
    // open.
    outside.reset();

    log::CapturedLines captured("quorlan_mcp::web::auth_mw=debug");
    auto after = with_authorization({"Bearer " + token});
    auto response = require_bearer(state_, after);
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, 401) << c.name;
    EXPECT_TRUE(captured.contains("error=" + std::string(kInvalidToken))) << c.name;
  }
}

// An empty Pool makes every store call fail. That gives a 500 with an empty body and no
// Content-Type, unlike the 401s, and both the failing lookup and its context are logged.
TEST_F(RequireBearerTest, StoreFailureIs500WithEmptyBody) {
  state_.pool = db::Pool{};  // every operation fails
  log::CapturedLines captured("quorlan_mcp::web::auth_mw=debug");
  auto request = with_authorization({"Bearer tok-live"});
  auto response = require_bearer(state_, request);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, "");
  EXPECT_FALSE(response->headers.contains("Content-Type"));
  EXPECT_TRUE(captured.contains("access-token lookup failed"));
  EXPECT_TRUE(captured.contains("fetching valid access token"));

  // A malformed header is refused before the store is asked.
  auto malformed = with_authorization({"Bearer \x01"});
  // The header is checked first, so a malformed one still gets 401 even with the store down.
  auto refused = require_bearer(state_, malformed);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace quorlan_mcp::web::mcp_mount
