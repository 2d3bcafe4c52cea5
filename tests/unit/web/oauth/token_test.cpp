/*
 * Exercises the /token endpoint for both grants: authorization_code with S256 PKCE, and
 * refresh_token with rotation. The TokenEndpoint fixture registers one user and the clients
 * client-a and client-b, and issue_code writes codes straight into the store, so each test starts
 * at the exchange; exchange_body builds the matching form. The tests check the exact OAuth error
 * JSON and the no-store headers on every answer. They also check that a code or refresh token is
 * used once even under concurrent callers, and that refused or failed requests leave codes and
 * tokens as they were.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "common/json/value.hpp"
#include "common/log_setup.hpp"
#include "db/pool_core.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"
#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(VerifyPkce, S256TransformOfTheVerifierOnly) {
  EXPECT_TRUE(oauth_as::verify_pkce_s256(kVerifier, kChallenge));
  std::string one_off(kChallenge);
  // Puts a letter that is sure to differ at index 10: 'B' if the character was 'A', otherwise 'A'.
  one_off[10] = one_off[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(oauth_as::verify_pkce_s256(kVerifier, one_off));
  // A challenge that is one character too long is refused even though its prefix is right.
  EXPECT_FALSE(oauth_as::verify_pkce_s256(kVerifier, std::string(kChallenge) + "A"));
  EXPECT_FALSE(oauth_as::verify_pkce_s256(kVerifier, ""));
  EXPECT_FALSE(oauth_as::verify_pkce_s256(kVerifier, kVerifier));  // "plain" is no transform
}

class TokenEndpoint : public WebTest {
 protected:
  TokenEndpoint() {
    user_ = make_user("ostrum-1");
    make_client("client-a");
    make_client("client-b");
  }

  // A code of client-a for kRedirectUri with the kVerifier challenge.
  void issue_code(const std::string& code, std::optional<std::string> scope = std::nullopt,
                  std::int64_t ttl = oauth_as::AUTH_CODE_TTL) {
    must(db::insert_authorization_code(pool(), db::hash_token(code), "client-a", user_, kRedirectUri, kChallenge,
                                       scope, db::now_unix() + ttl));
  }

  static std::string exchange_body(const std::string& code, std::string_view verifier = kVerifier) {
    return "grant_type=authorization_code&code=" + code + "&client_id=client-a&code_verifier=" +
           std::string(verifier) + "&redirect_uri=" + std::string(kRedirectUri);
  }

  // Requires the body to be valid JSON, because the parse result is dereferenced without a check.
  static json::Value json_of(const http::Response& response) { return *json::parse(response.body); }

  std::int64_t user_ = 0;
};

// Every answer of /token, errors included.
void expect_uncacheable(const http::Response& response) {
  EXPECT_EQ(response.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(response.headers.get("Pragma"), "no-cache");
}

void expect_oauth_error(const http::Response& response, std::string_view error, std::string_view description) {
  expect_uncacheable(response);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  // The expected body is built with to_compact, so key order and escaping follow the server's own
  // serialization.
  json::Value expected = json::Value::object();
  expected["error"] = error;
  expected["error_description"] = description;
  EXPECT_EQ(response.body, json::to_compact(expected));
}

TEST_F(TokenEndpoint, RequestErrors) {
  issue_code("live-code");
  // old-code expired one second before it is presented.
  issue_code("old-code", std::nullopt, -1);
  const struct {
    std::string body;
    std::string_view error;
    std::string_view description;
  } cases[] = {
      {"", "invalid_request", "missing grant_type"},
      {"grant_type=Authorization_Code&code=live-code", "unsupported_grant_type",
       "unsupported grant_type: Authorization_Code"},
      {"grant_type=client_credentials", "unsupported_grant_type", "unsupported grant_type: client_credentials"},
      {"grant_type=authorization_code&code=live-code&client_id=client-a&code_verifier=" + std::string(kVerifier),
       "invalid_request", "code, client_id, code_verifier, and redirect_uri are required"},
      {exchange_body("no-such-code"), "invalid_grant", "authorization code not found"},
      {"grant_type=authorization_code&code=live-code&client_id=client-b&code_verifier=" + std::string(kVerifier) +
           "&redirect_uri=" + std::string(kRedirectUri),
       "invalid_grant", "authorization code was issued to a different client"},
      {"grant_type=authorization_code&code=live-code&client_id=client-a&code_verifier=" + std::string(kVerifier) +
           "&redirect_uri=http://127.0.0.1:7777/cb/",
       "invalid_grant", "redirect_uri does not match the authorization request"},
      {exchange_body("live-code", "wrong-verifier"), "invalid_grant", "PKCE verification failed"},
      // An expired code passes every check but the last.
      {exchange_body("old-code", "wrong-verifier"), "invalid_grant", "PKCE verification failed"},
      {exchange_body("old-code"), "invalid_grant", "authorization code is expired or already used"},
      {"grant_type=refresh_token&refresh_token=x", "invalid_request", "refresh_token and client_id are required"},
      {"grant_type=refresh_token&client_id=client-a&refresh_token=unknown", "invalid_grant",
       "refresh token is invalid, expired, or revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_oauth_error(post_form("/token", c.body), c.error, c.description);
  }
  // None of the failures used the live code.
  EXPECT_EQ(post_form("/token", exchange_body("live-code")).status, 200);
}

// A disabled user's code, and a refresh token that outlived the disabling, are refused
// and change nothing: no token row is added, the code stays unused and the refresh
// token unrotated.
TEST_F(TokenEndpoint, GrantsOfADisabledUserAreRefusedAndStoreNothing) {
  issue_code("their-code");
  must(db::disable_user(pool(), user_));
  // This refresh token is written after the user was disabled and has a full REFRESH_TOKEN_TTL, so
  // only the disabled user can cause its refusal.
  must(db::insert_refresh_token(pool(), db::hash_token("late-refresh"), "client-a", user_,
                                db::now_unix() + oauth_as::REFRESH_TOKEN_TTL, std::nullopt));
  // Access tokens, refresh tokens, unused codes.
  const auto rows = [this] {
    std::vector<std::int64_t> counts;
    auto lease = must(db::acquire(pool()));
    for (const char* sql : {"SELECT COUNT(*) FROM access_tokens", "SELECT COUNT(*) FROM refresh_tokens",
                            "SELECT COUNT(*) FROM authorization_codes WHERE used = 0"}) {
      auto stmt = must(lease->prepare(sql));
      must(stmt.step());
      counts.push_back(sqlite3_column_int64(stmt.handle(), 0));
    }
    return counts;
  };
  const struct {
    std::string body;
    std::string_view description;
  } cases[] = {
      {exchange_body("their-code"), "authorization code was issued to a user who is not active"},
      {"grant_type=refresh_token&client_id=client-a&refresh_token=late-refresh",
       "refresh token is invalid, expired, or revoked"},
  };
  const std::vector<std::int64_t> before = rows();
  // Before the requests: no access token, the one refresh token above, and their-code still
  // unused.
  EXPECT_EQ(before, (std::vector<std::int64_t>{0, 1, 1}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    expect_oauth_error(post_form("/token", c.body), "invalid_grant", c.description);
    EXPECT_EQ(rows(), before);
  }
  // The refused refresh token was neither rotated nor revoked.
  EXPECT_TRUE(must(db::get_valid_refresh_token(pool(), db::hash_token("late-refresh"), db::now_unix())));
}

TEST_F(TokenEndpoint, CodeExchangeIssuesAPairOnce) {
  issue_code("the-code", "offline_access");
  // Taken before the request, so the expiry can be bounded from both sides.
  const std::int64_t before = db::now_unix();
  const http::Response first = post_form("/token", exchange_body("the-code"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers.get("Content-Type"), "application/json");
  expect_uncacheable(first);
  const json::Value body = json_of(first);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  // Exact key order; scope comes last and only because the code carried one.
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token", "scope"}));
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["expires_in"], 3600);
  EXPECT_EQ(body["scope"], "offline_access");
  const std::string access = body["access_token"].get<std::string>();
  const std::string refresh = body["refresh_token"].get<std::string>();
  // Both tokens have a fixed length of 43 characters.
  EXPECT_EQ(access.size(), 43u);
  EXPECT_EQ(refresh.size(), 43u);

  auto row = must(db::get_valid_access_token(pool(), db::hash_token(access), db::now_unix()));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->client_id, "client-a");
  EXPECT_EQ(row->user_id, user_);
  EXPECT_EQ(row->scope, "offline_access");
  // Expiry lies between before+3600 and now+3600, which allows the clock to tick during the
  // request.
  EXPECT_GE(row->expires_at, before + 3600);
  EXPECT_LE(row->expires_at, db::now_unix() + 3600);
  auto refresh_row = must(db::get_valid_refresh_token(pool(), db::hash_token(refresh), db::now_unix()));
  ASSERT_TRUE(refresh_row);
  EXPECT_EQ(refresh_row->rotated_from, std::nullopt);
  // 2592000 seconds is 30 days (30 × 86400), the refresh token lifetime.
  EXPECT_GE(refresh_row->expires_at, before + 2592000);

  // The code was consumed by the first exchange.
  expect_oauth_error(post_form("/token", exchange_body("the-code")), "invalid_grant",
                     "authorization code is expired or already used");
}

TEST_F(TokenEndpoint, CodeWithoutScopeAnswersNoScopeMember) {
  issue_code("no-scope");
  const http::Response response = post_form("/token", exchange_body("no-scope"));
  ASSERT_EQ(response.status, 200);
  const json::Value body = json_of(response);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "refresh_token"}));
}

TEST_F(TokenEndpoint, ConcurrentExchangesOfOneCodeHaveOneWinner) {
  issue_code("raced");
  constexpr int kCallers = 6;
  // The barrier releases all six callers at once, so their exchanges overlap as much as possible.
  std::barrier start(kCallers);
  std::atomic<int> ok{0};
  std::atomic<int> used{0};
  {
    // The jthreads join when this block ends, so the counters are final before they are checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        const http::Response response = post_form("/token", exchange_body("raced"));
        if (response.status == 200) ++ok;
        else if (response.body.find("expired or already used") != std::string::npos) ++used;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  // Every loser gets the already-used error, not some other failure.
  EXPECT_EQ(used.load(), kCallers - 1);
}

TEST_F(TokenEndpoint, RefreshRotatesThePair) {
  issue_code("code", "offline_access");
  const json::Value first = json_of(post_form("/token", exchange_body("code")));
  const std::string old_refresh = first["refresh_token"].get<std::string>();

  // Another client's refresh is refused and leaves the token valid.
  expect_oauth_error(post_form("/token", "grant_type=refresh_token&client_id=client-b&refresh_token=" + old_refresh),
                     "invalid_grant", "refresh token was issued to a different client");

  const http::Response rotated =
      post_form("/token", "grant_type=refresh_token&client_id=client-a&refresh_token=" + old_refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  expect_uncacheable(rotated);
  const json::Value second = json_of(rotated);
  // The rotated pair carries no scope, even though the code had offline_access.
  EXPECT_FALSE(second.contains("scope"));
  const std::string new_refresh = second["refresh_token"].get<std::string>();
  EXPECT_NE(new_refresh, old_refresh);
  EXPECT_NE(second["access_token"], first["access_token"]);

  auto new_row = must(db::get_valid_refresh_token(pool(), db::hash_token(new_refresh), db::now_unix()));
  ASSERT_TRUE(new_row);
  // rotated_from holds the hash of the token it replaced, which links the chain.
  EXPECT_EQ(new_row->rotated_from, db::hash_token(old_refresh));
  auto access_row = must(db::get_valid_access_token(pool(), db::hash_token(second["access_token"].get<std::string>()),
                                                    db::now_unix()));
  ASSERT_TRUE(access_row);
  EXPECT_EQ(access_row->scope, std::nullopt);
  // The first access token stays valid until it expires.
  EXPECT_TRUE(must(db::get_valid_access_token(pool(), db::hash_token(first["access_token"].get<std::string>()),
                                              db::now_unix())));

  // Presenting the replaced token a second time is refused.
  expect_oauth_error(post_form("/token", "grant_type=refresh_token&client_id=client-a&refresh_token=" + old_refresh),
                     "invalid_grant", "refresh token is invalid, expired, or revoked");
  EXPECT_EQ(post_form("/token", "grant_type=refresh_token&client_id=client-a&refresh_token=" + new_refresh).status,
            200);
}

TEST_F(TokenEndpoint, ConcurrentRefreshesOfOneTokenHaveOneWinner) {
  issue_code("code");
  const std::string refresh = json_of(post_form("/token", exchange_body("code")))["refresh_token"].get<std::string>();
  constexpr int kCallers = 6;
  std::barrier start(kCallers);
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kCallers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        if (post_form("/token", "grant_type=refresh_token&client_id=client-a&refresh_token=" + refresh).status == 200)
          ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  auto lease = must(db::acquire(pool()));
  // Exactly one successor row points at the token, so the losing callers stored nothing.
  auto successors = must(lease->prepare("SELECT COUNT(*) FROM refresh_tokens WHERE rotated_from = ?"));
  ASSERT_TRUE(must(successors.bind(db::hash_token(refresh)).step()));
  EXPECT_EQ(sqlite3_column_int64(successors.handle(), 0), 1);
}

// A rotation that fails at any of its statements answers 500, logs the step with the
// store's context and its cause, and leaves the presented token valid with no
// successor: the client can try again.
TEST_F(TokenEndpoint, FailedRotationKeepsThePresentedToken) {
  struct Case {
    std::string_view name;
    // The trigger's timing clause; RAISE(ABORT) then fails that statement with the message
    // "refused by test", which has to reach the log as the cause.
    std::string trigger;  // makes one statement of the rotation fail
    std::string logged;
  };
  const Case cases[] = {
      {"revocation", "BEFORE UPDATE ON refresh_tokens",
       "revoking rotated refresh token error=revoking refresh token cause="},
      {"access token", "BEFORE INSERT ON access_tokens", "storing access token error=inserting access token cause="},
      {"refresh token", "BEFORE INSERT ON refresh_tokens",
       "storing refresh token error=inserting refresh token cause="},
  };
  issue_code("code");
  const std::string refresh = json_of(post_form("/token", exchange_body("code")))["refresh_token"].get<std::string>();
  const std::string body = "grant_type=refresh_token&client_id=client-a&refresh_token=" + refresh;
  const auto count = [this](const char* sql) {
    auto lease = must(db::acquire(pool()));
    auto stmt = must(lease->prepare(sql));
    must(stmt.step());
    return sqlite3_column_int64(stmt.handle(), 0);
  };
  const auto exec = [this](const std::string& sql) {
    auto lease = must(db::acquire(pool()));
    must(lease->exec(sql));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger is named refuse, so the DROP below removes it before the next case and the final
    // rotation.
    exec("CREATE TRIGGER refuse " + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    log::CapturedLines captured("error");
    const http::Response response = post_form("/token", body);
    exec("DROP TRIGGER refuse");
    EXPECT_EQ(response.status, 500);
    ASSERT_EQ(captured.lines().size(), 1u);
    EXPECT_NE(captured.lines()[0].find(c.logged), std::string::npos) << captured.lines()[0];
    EXPECT_NE(captured.lines()[0].find("refused by test"), std::string::npos) << captured.lines()[0];
    EXPECT_TRUE(must(db::get_valid_refresh_token(pool(), db::hash_token(refresh), db::now_unix())));
    // Still only the rows from the first exchange: the failed rotation's partial writes were not
    // kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM refresh_tokens"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM access_tokens"), 1);
  }
  // After three failed attempts the presented token still rotates normally.
  EXPECT_EQ(post_form("/token", body).status, 200);
}

TEST_F(TokenEndpoint, StoreFailureAnswers500AndLogsItsContext) {
  issue_code("code");
  {
    auto lease = must(db::acquire(pool()));
    // Without refresh_tokens the exchange gets past every check on the code and fails when it
    // stores the refresh token.
    must(lease->exec("DROP TABLE refresh_tokens"));
  }
  log::CapturedLines captured("error");
  const http::Response response = post_form("/token", exchange_body("code"));
  EXPECT_EQ(response.status, 500);
  // The answer is a plain 500 with no store details; those go only to the log.
  EXPECT_EQ(response.body, "Internal Server Error");
  expect_uncacheable(response);
  ASSERT_EQ(captured.lines().size(), 1u);
  const std::string line = captured.lines()[0];
  // The log line names the module and the step along with the store's error.
  EXPECT_NE(line.find("quorlan_mcp::web::oauth_as"), std::string::npos) << line;
  EXPECT_NE(line.find("storing refresh token"), std::string::npos) << line;
  EXPECT_NE(line.find("error=inserting refresh token"), std::string::npos) << line;
  // The code stays used.
  EXPECT_NE(post_form("/token", exchange_body("code")).body.find("expired or already used"), std::string::npos);
}

TEST_F(TokenEndpoint, FormExtractionRejectsBeforeTheHandler) {
  // Built by hand so that a JSON content type can be sent, which post_form cannot do.
  http::Request request;
  request.method = "POST";
  request.target = request.path = "/token";
  request.headers.add("Host", "localhost");
  request.headers.add("Content-Type", "application/json");
  request.body = "{}";
  const http::Response wrong_type = router_.handle(request);
  EXPECT_EQ(wrong_type.status, 415);
  expect_uncacheable(wrong_type);
  const http::Response repeated = post_form("/token", "grant_type=refresh_token&grant_type=refresh_token");
  // A repeated form key is refused with 422 by the form extraction, before any grant logic runs.
  EXPECT_EQ(repeated.status, 422);
  expect_uncacheable(repeated);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
