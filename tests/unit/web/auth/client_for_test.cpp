/*
 * Drives get_current_user through a Server built on the user client resolver, using the fixture's
 * fake tracker and fake Ostrum token endpoint. Each call puts an optional Principal into the
 * CallContext and runs to completion with run_sync. The tests then inspect the Authorization
 * header the tracker received and the requests Ostrum received. The stored token row decides the
 * path: a token with an hour left is used as is, and one due in 20 seconds is refreshed first.
 * Credentials already on the principal spare a store read. Resolution failures must come back as
 * errors before the tracker is reached.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/server.hpp"
#include "support/run_sync.hpp"
#include "user_fixture.hpp"
#include "web/mcp_mount/principal.hpp"
#include "web/oauth_ostrum/user_client.hpp"

namespace quorlan_mcp::web {
namespace {

using quorlan_test::FakeAnswer;
using quorlan_test::run_sync;
using mcp::CallContext;
using mcp::McpError;
using mcp_mount::Principal;
using testing::kTokenTarget;
using testing::must;

constexpr std::string_view kUserJson = R"({"id":"1-1","login":"ada","fullName":"Ada","email":"a@x","banned":false})";

// Tool calls of the HTTP transport: each resolves the caller's own tracker client.
class HttpToolCall : public testing::UserTokensTest {
 protected:
  // Every tracker request gets this user record by default, so a call succeeds whoever owns the
  // token. The tests tell callers apart only by the Authorization header the tracker saw.
  HttpToolCall() { tracker.set_default(FakeAnswer::json(std::string(kUserJson))); }

  common::Task<mcp::McpResult<json::Value>> call_async(std::optional<Principal> principal) {
    CallContext context;
    // Without a principal the context's auth stays unset, which is exactly the case the resolver
    // refuses.
    if (principal) context.auth = std::make_shared<const Principal>(std::move(*principal));
    // The request names the tool with empty arguments. The server's result or error is returned to
    // the test as it is.
    co_return co_await server_.call_tool(json::Value::parse(R"({"name":"get_current_user","arguments":{}})"), context);
  }

  mcp::McpResult<json::Value> call(std::optional<Principal> principal) {
    // Blocks until the task finishes. Sequences that must share one run use call_in_turn instead.
    return run_sync(call_async(std::move(principal)));
  }

  // One call after the other on one event loop, which keeps one connection cache.
  common::Task<std::vector<mcp::McpResult<json::Value>>> call_in_turn(std::vector<Principal> callers) {
    std::vector<mcp::McpResult<json::Value>> results;
    // Each call is awaited before the next starts, so results and tracker requests keep the
    // callers' order.
    for (auto& caller : callers) results.push_back(co_await call_async(std::move(caller)));
    co_return results;
  }

  // client_id is a fixed test value and scope is empty. The user_id is what selects the stored
  // token row.
  Principal principal() const { return Principal{.user_id = user_id, .client_id = "mcp-client", .scope = {}}; }

  // Returns nothing unless the tracker saw exactly one request, so a test also fails if the call
  // made none or several.
  std::optional<std::string> tracker_authorization() const {
    const auto requests = tracker.requests();
    if (requests.size() != 1) return std::nullopt;
    return requests.front().header("Authorization");
  }

  // The server resolves each call's tracker client through the fixture's state, whose pool the
  // tests seed, swap or empty.
  server::Server server_{oauth_ostrum::user_client_resolver(state, blocking())};
};

TEST_F(HttpToolCall, ReachesTheTrackerWithTheUsersOwnToken) {
  // An hour of lifetime and no refresh token: the token must be used as is, and Ostrum sees no
  // request at all.
  store({.access_token = "ada-token", .refresh_token = {}, .expires_at = db::now_unix() + 3600, .scope = {}});
  const auto result = call(principal());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("isError"), false);
  EXPECT_EQ(tracker_authorization(), "Bearer ada-token");
  EXPECT_TRUE(ostrum.requests().empty());
}

TEST_F(HttpToolCall, TokenExpiringWithinThirtySecondsIsRefreshedFirst) {
  // An expiry 20 seconds ahead counts as due. With a refresh token stored, Ostrum's token endpoint
  // is called once and the tracker gets the new access token.
  store({.access_token = "stale", .refresh_token = "rt", .expires_at = db::now_unix() + 20, .scope = {}});
  ostrum.on("POST", kTokenTarget,
            FakeAnswer::json(R"({"access_token":"fresh","token_type":"bearer","expires_in":3600})"));
  const auto result = call(principal());
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ostrum.count("POST", kTokenTarget), 1u);
  EXPECT_EQ(tracker_authorization(), "Bearer fresh");
}

// Over HTTP the bearer check reads the user's token row with the access token and the
// call starts from it.
TEST_F(HttpToolCall, TokensReadWithTheBearerCheckAreUsedWithoutAnotherStoreRead) {
  store({.access_token = "ada-token", .refresh_token = {}, .expires_at = db::now_unix() + 3600, .scope = {}});
  Principal caller = principal();
  // The principal carries the token row as the bearer check would have read it.
  caller.credentials = *must(db::get_ostrum_token(state->pool, user_id));
  auto pool = std::exchange(state->pool, db::Pool{});  // any store read would now fail
  const auto result = call(caller);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->at("isError"), false);
  EXPECT_EQ(tracker_authorization(), "Bearer ada-token");
  // The real pool is put back so later use of the state sees the seeded store again.
  state->pool = std::move(pool);
}

TEST_F(HttpToolCall, ADueRowReadWithTheBearerCheckIsRefreshedFromTheStore) {
  store({.access_token = "stale", .refresh_token = "rt", .expires_at = db::now_unix() + 20, .scope = {}});
  Principal caller = principal();
  // This time the row carried by the principal is already due. The refresh still happens, and the
  // refreshed token is used instead of the stale one.
  caller.credentials = *must(db::get_ostrum_token(state->pool, user_id));
  ostrum.on("POST", kTokenTarget,
            FakeAnswer::json(R"({"access_token":"fresh","token_type":"bearer","expires_in":3600})"));
  const auto result = call(caller);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ostrum.count("POST", kTokenTarget), 1u);
  EXPECT_EQ(tracker_authorization(), "Bearer fresh");
}

TEST_F(HttpToolCall, CallsOfDifferentUsersShareOneTrackerConnectionEachWithItsOwnToken) {
  // Neither user's token has an expiry or a refresh token, so nothing here needs Ostrum.
  store({.access_token = "ada-token", .refresh_token = {}, .expires_at = {}, .scope = {}});
  const auto bob = must(db::upsert_user(state->pool, "ostrum-2", std::nullopt, std::nullopt, false)).id;
  must(db::upsert_ostrum_token(state->pool, state->master_key, bob,
                               {.access_token = "bob-token", .refresh_token = {}, .expires_at = {}, .scope = {}}));
  const Principal callers[] = {principal(), Principal{.user_id = bob, .client_id = "mcp-client", .scope = {}}};

  std::vector<Principal> in_turn;
  // Six calls alternate ada, bob, ada, bob, ada, bob, so requests with an even index carry ada's
  // token and odd ones bob's.
  for (int i = 0; i < 6; ++i) in_turn.push_back(callers[i % 2]);
  for (const auto& result : run_sync(call_in_turn(std::move(in_turn)))) {
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->at("isError"), false);
  }

  // One accepted connection shows the tracker connection is reused across users while the
  // Authorization header changes per request.
  EXPECT_EQ(tracker.connections_accepted(), 1u);
  const auto requests = tracker.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].header("Authorization"), i % 2 == 0 ? "Bearer ada-token" : "Bearer bob-token") << i;
}

TEST_F(HttpToolCall, CallWithoutPrincipalIsAnInvalidRequest) {
  state->pool = db::Pool{};  // any database access would fail differently
  const auto result = call(std::nullopt);
  ASSERT_FALSE(result);
  // Getting invalid-request, not a database error, proves the principal is checked before anything
  // is read.
  EXPECT_EQ(result.error().code, McpError::kInvalidRequest);
  EXPECT_EQ(result.error().message, "no authenticated principal on the request");

  // The resolver alone, over no state at all: refused before anything is read.
  const auto client = run_sync(oauth_ostrum::user_client_resolver(nullptr, blocking())(CallContext{}));
  // The resolver refuses even with null state, so the principal check comes before any use of the
  // state.
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().code, McpError::kInvalidRequest);
  EXPECT_EQ(client.error().message, "no authenticated principal on the request");
}

TEST_F(HttpToolCall, ResolutionFailureCarriesOnlyTheOutermostText) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no stored token", [] {}, "resolving user client: no Ostrum token stored for user"},
      {"refresh refused",
       [this] {
         // An expires_at equal to now is already due, so a refresh with the stored "rt" is
         // attempted.
         store({.access_token = "stale", .refresh_token = "rt", .expires_at = db::now_unix(), .scope = {}});
         ostrum.on("POST", kTokenTarget,
                   FakeAnswer::json(R"({"error":"invalid_grant","error_description":"Token is expired"})", 400));
       },
       "resolving user client: Ostrum token refresh failed: Server returned error response: invalid_grant: Token "
       "is expired"},
      {"database unavailable", [this] { state->pool = db::Pool{}; }, "resolving user client: fetching ostrum token"},
  };
  // The cases share one fixture and run in order. The first sees no stored row, the second stores
  // a due row whose refresh Ostrum refuses, and the third empties the pool.
  for (const auto& c : cases) {
    c.arrange();
    const auto result = call(principal());
    ASSERT_FALSE(result) << c.name;
    // These failures are internal errors, unlike the missing principal. The message is the
    // resolver's text over the causes' texts; the database case ends at "fetching ostrum token".
    EXPECT_EQ(result.error().code, McpError::kInternalError) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
  // No case reached the tracker: resolution fails before any tool request is made.
  EXPECT_TRUE(tracker.requests().empty());
}

}  // namespace
}  // namespace quorlan_mcp::web
