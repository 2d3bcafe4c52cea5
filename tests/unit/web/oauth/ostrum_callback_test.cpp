/*
 * Tests the handler of /oauth/ostrum/callback, which finishes a browser's sign-in at Ostrum. It
 * checks the query against the pending session cookie, exchanges the code at the fake Ostrum's
 * token target, fetches the identity with the new access token, and applies the allowlist and the
 * account status. It then stores the user and the encrypted Ostrum token and signs the browser in.
 * The fixture answers both Ostrum calls with success by default; tests override them with
 * identity() or ostrum_.on before calling callback(). The last two tests check the identity parser
 * and the URL builder directly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/log_setup.hpp"
#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using quorlan_test::FakeAnswer;

class OstrumCallback : public WebTest {
 protected:
  OstrumCallback() {
    // The default token answer carries a scope and an expiry, so a successful sign-in has both to
    // store.
    ostrum_.on("POST", kOstrumTokenTarget,
               FakeAnswer::json(R"({"access_token":"ost-access","token_type":"Bearer","expires_in":3600,)"
                                R"("refresh_token":"ost-refresh","scope":"offline_access"})"));
    identity(R"({"id":"ost-1","login":"alice","name":"Alice A","email":"alice@example.test"})");
  }

  void identity(std::string body, std::uint16_t status = 200) {
    ostrum_.on("GET", kIdentityTarget, FakeAnswer::json(std::move(body), status));
  }
  // Entries added this way have no added_by.
  void allow(std::string_view entry) { must(db::add_allowlist_entry(pool(), entry, std::nullopt)); }

  // A pending session as /login/start or /authorize writes it.
  std::string pending(std::optional<std::string> return_to = "/admin") const {
    return cookie_for(signin::BrowserSession{"the-state", "the-verifier", std::move(return_to), std::nullopt});
  }
  // The default query has a code and the state that pending() stores, so it passes the state
  // check.
  http::Response callback(const std::optional<std::string>& cookie, std::string query = "code=c0de&state=the-state") {
    return get("/oauth/ostrum/callback?" + query, cookie);
  }
  // Finds a user by Ostrum id by scanning all rows, and returns nullopt when no row has that id.
  std::optional<db::UserRow> user(std::string_view ostrum_id) {
    for (db::UserRow& row : must(db::list_users(pool())))
      if (row.ostrum_user_id == ostrum_id) return row;
    return std::nullopt;
  }
};

TEST_F(OstrumCallback, RequestChecksAnswer400WithoutCallingOstrum) {
  AppState other;
  // A different key makes foreign a well-formed session that fails verification.
  other.session_key.fill(3);
  const std::string foreign = must(
      signin::sign_session(signin::BrowserSession{"the-state", "v", std::nullopt, std::nullopt}, other.session_key));
  const struct {
    std::string query;
    std::optional<std::string> cookie;
    std::string body;
  } cases[] = {
      {"error=access_denied&code=c0de&state=the-state", pending(), "Bad Request: Ostrum login failed: access_denied"},
      {"error=", pending(), "Bad Request: Ostrum login failed: "},
      {"", pending(), "Bad Request: missing code on Ostrum callback"},
      {"code=c0de", pending(), "Bad Request: missing state on Ostrum callback"},
      {"code=c0de&state=the-state", std::nullopt, "Bad Request: no browser session for Ostrum callback"},
      {"code=c0de&state=the-state", foreign, "Bad Request: invalid browser session"},
      {"code=c0de&state=the-state", std::string("garbage"), "Bad Request: invalid browser session"},
      {"code=c0de&state=other-state", pending(), "Bad Request: Ostrum callback state mismatch"},
      {"code=c0de&state=THE-STATE", pending(), "Bad Request: Ostrum callback state mismatch"},
  };
  // Checks run in a fixed order: an error from Ostrum, then a missing code, then a missing state,
  // then the cookie, then a case-sensitive state comparison. None of the cases reaches Ostrum.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const http::Response response = callback(c.cookie, c.query);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, c.body);
  }
  EXPECT_TRUE(ostrum_.requests().empty());
}

TEST_F(OstrumCallback, AllowlistedSignInStoresTheUserAndSignsTheBrowserIn) {
  allow("alice");
  // return_to here is an /authorize path, and the callback sends the browser back to it.
  const http::Response response = callback(pending("/authorize?client_id=x&state=y"));
  ASSERT_EQ(response.status, 302) << response.body;
  EXPECT_EQ(location(response), "/authorize?client_id=x&state=y");

  // The code exchange carried the session's verifier; the identity request the new token.
  const auto exchanges = ostrum_.requests_to("POST", kOstrumTokenTarget);
  ASSERT_EQ(exchanges.size(), 1u);
  // The exchange body carries the code from the query and the verifier from the cookie.
  EXPECT_NE(exchanges[0].body.find("code=c0de&code_verifier=the-verifier"), std::string::npos) << exchanges[0].body;
  const auto lookups = ostrum_.requests_to("GET", kIdentityTarget);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].header("Authorization"), "Bearer ost-access");
  EXPECT_EQ(lookups[0].header("Accept"), "application/json");

  const auto stored = user("ost-1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->email, "alice@example.test");
  EXPECT_EQ(stored->display_name, "Alice A");
  // Only the configured administrator login sets is_admin, and alice is not that login.
  EXPECT_FALSE(stored->is_admin);
  EXPECT_EQ(stored->status, "active");
  const auto tokens = must(db::get_ostrum_token(pool(), stored->id));
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->scope, "offline_access");
  EXPECT_TRUE(tokens->expires_at);
  // The Ostrum access token is stored encrypted under the master key, and opening it gives back
  // the token Ostrum sent.
  const db::Bytes opened_bytes = must(db::open_secret(state_->master_key, tokens->access_token_enc));
  const std::string opened(opened_bytes.begin(), opened_bytes.end());
  EXPECT_EQ(opened, "ost-access");

  const signin::BrowserSession session = session_set_by(response);
  // The signed-in session keeps the state and verifier, drops return_to, and gains the user id.
  EXPECT_EQ(session, (signin::BrowserSession{"the-state", "the-verifier", std::nullopt, stored->id}));
  // The cookie is HttpOnly, Secure and SameSite=Lax, on path /.
  EXPECT_EQ(*response.headers.get("Set-Cookie"),
            "qn_mcp_session=" + cookie_for(session) + "; Path=/; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(OstrumCallback, RedirectTargetFallsBackToHealthz) {
  allow("alice");
  const struct {
    std::optional<std::string> return_to;
    std::string target;
  } cases[] = {
      {"/admin", "/admin"},
      {std::nullopt, "/healthz"},
      {"/authorize?redirect_uri=http://127.0.0.1/cb", "/healthz"},
      {"//evil.example/x", "/healthz"},
  };
  for (const auto& c : cases) {
    const http::Response response = callback(pending(c.return_to));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(location(response), c.target) << c.return_to.value_or("(none)");
  }
}

TEST_F(OstrumCallback, AllowlistByLoginThenEmail) {
  const struct {
    std::string identity;
    std::string entry;
    bool admitted;
  } cases[] = {
      {R"({"id":"u1","login":"alice","email":"a@x.test"})", "alice", true},
      {R"({"id":"u1","login":"alice","email":"a@x.test"})", "a@x.test", true},
      {R"({"id":"u1","login":"alice","email":"a@x.test"})", "Alice", false},
      {R"({"id":"u1","email":"a@x.test"})", "a@x.test", true},
      {R"({"id":"u1","login":null,"email":null,"name":null})", "u1", true},
      {R"({"id":"u1","login":"alice"})", "u1", false},
  };
  // An identity is admitted when its login or its e-mail matches an entry, and matching is
  // case-sensitive. With neither login nor e-mail, the id stands in, but when a login is present
  // the id alone does not admit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity + " / " + c.entry);
    must(db::add_allowlist_entry(pool(), c.entry, std::nullopt));
    identity(c.identity);
    const http::Response response = callback(pending());
    if (c.admitted) {
      EXPECT_EQ(response.status, 302);
    } else {
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(response.body, "Access denied: not on the allowlist");
      EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(response.headers.contains("Set-Cookie"));
    }
    // Each entry is removed again, so the next case starts with an empty allowlist.
    must(db::remove_allowlist_entry(pool(), c.entry));
  }
}

TEST_F(OstrumCallback, RefusedPersonLeavesNothingBehind) {
  identity(R"({"id":"ost-9","login":"boss"})");  // the configured administrator, not listed
  EXPECT_EQ(callback(pending()).status, 403);
  EXPECT_FALSE(user("ost-9"));
}

// A disabled user on the allowlist is refused: the browser is not signed in (so that
// the authorization endpoint does not send it round again) and no Ostrum token is stored.
TEST_F(OstrumCallback, DisabledUserIsRefused) {
  allow("alice");
  // A user row already exists under ost-1, the id the default identity answers with.
  const std::int64_t id = make_user("ost-1");
  must(db::disable_user(pool(), id));
  const http::Response response = callback(pending("/authorize?client_id=x"));
  EXPECT_EQ(response.status, 403);
  EXPECT_EQ(response.body, "Access denied: this account is disabled");
  EXPECT_FALSE(response.headers.contains("Set-Cookie"));
  // No Ostrum token row is written for the refused user.
  EXPECT_EQ(must(db::get_ostrum_token(pool(), id)), std::nullopt);
}

TEST_F(OstrumCallback, AdministratorFlagFollowsTheLoginOnEverySignIn) {
  allow("boss");
  allow("boss@example.test");
  identity(R"({"id":"ost-2","login":"boss","email":"boss@example.test"})");
  // boss is the configured administrator login, so the first sign-in sets is_admin.
  ASSERT_EQ(callback(pending()).status, 302);
  const db::UserRow first = *user("ost-2");
  EXPECT_TRUE(first.is_admin);
  must(db::disable_user(pool(), first.id));

  // Same person, now without login: the e-mail stands in for it and is no admin login.
  // Disabled, they are refused, yet their profile is refreshed and their status kept.
  identity(R"({"id":"ost-2","email":"boss@example.test"})");
  ASSERT_EQ(callback(pending()).status, 403);
  const db::UserRow second = *user("ost-2");
  // The same row is updated in place: id and created_at are kept, and display_name is cleared
  // because the answer had no name.
  EXPECT_EQ(second.id, first.id);
  EXPECT_FALSE(second.is_admin);
  EXPECT_EQ(second.display_name, std::nullopt);
  EXPECT_EQ(second.status, "disabled");
  EXPECT_EQ(second.created_at, first.created_at);
}

TEST_F(OstrumCallback, OstrumFailuresAnswer500AndAreLogged) {
  allow("alice");
  // A token answer without a refresh token, scope or expiry, which is still enough for the
  // exchange to succeed.
  const auto granted = FakeAnswer::json(R"({"access_token":"a","token_type":"Bearer"})");
  struct Case {
    std::string_view name;
    FakeAnswer token;
    FakeAnswer identity;
    std::string logged;
  };
  // Replaces the shared Ostrum HTTP client with one whose connect, total and queue time-outs all
  // equal total.
  const auto client_with_time_out = [&](std::chrono::milliseconds total) {
    state_->ostrum_http = must(oauth_ostrum::OstrumHttp::create(
        {.connect_timeout = total, .total_timeout = total, .max_in_flight = 32, .queue_timeout = total}));
  };
  const auto answered_500_and_logged = [](const http::Response& response, const log::CapturedLines& captured,
                                          const std::string& logged) {
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "Internal Server Error");
    EXPECT_TRUE(captured.contains(logged)) << (captured.lines().empty() ? "" : captured.lines()[0]);
  };

  // Answers that end the exchange themselves: a time-out far beyond them never decides.
  client_with_time_out(std::chrono::seconds(20));
  const Case answered[] = {
      {"code refused", FakeAnswer::json(R"({"error":"invalid_grant"})", 400), FakeAnswer::json("{}"),
       "exchanging Ostrum code error=Ostrum authorization-code exchange failed: Server returned error response: "
       "invalid_grant"},
      {"identity 401", granted, FakeAnswer::json("nope", 401),
       "Ostrum identity request failed (401 Unauthorized): nope"},
      {"identity without id", granted, FakeAnswer::json(R"({"login":"alice"})"),
       "fetching Ostrum identity error=parsing Ostrum identity JSON"},
      {"token answer endless", FakeAnswer::endless(), FakeAnswer::json("{}"),
       "exchanging Ostrum code error=Ostrum authorization-code exchange failed: Request failed cause=Ostrum's answer "
       "is larger than the 1048576-byte limit; reading was stopped"},
      {"identity answer endless", granted, FakeAnswer::endless(),
       "fetching Ostrum identity error=reading Ostrum identity response body cause=Ostrum's answer is larger than "
       "the 1048576-byte limit; reading was stopped"},
  };
  // Each case sets both answers and captures errors afresh. The logged line must name the failed
  // step and its cause.
  for (const Case& c : answered) {
    SCOPED_TRACE(c.name);
    ostrum_.on("POST", kOstrumTokenTarget, c.token);
    ostrum_.on("GET", kIdentityTarget, c.identity);
    log::CapturedLines captured("error");
    answered_500_and_logged(callback(pending()), captured, c.logged);
  }

  // Endpoints that never answer: only the time-out ends the exchange, so it is short.
  // When an exchange before the silent one was cut by it too (a loaded machine), the
  // case runs again with a longer one.
  const struct {
    Case c;
    std::string_view earlier_cut;  // logged when the exchange before the silent one failed
  } silent[] = {
      {{"token endpoint silent", FakeAnswer::stalled(), FakeAnswer::json("{}"),
        "exchanging Ostrum code error=Ostrum authorization-code exchange failed: Request failed"},
       ""},
      {{"identity silent", granted, FakeAnswer::stalled(), "fetching Ostrum identity error=requesting Ostrum identity"},
       "exchanging Ostrum code"},
  };
  // Time-outs are tried in turn, from short to long.
  const std::chrono::milliseconds time_outs[] = {std::chrono::milliseconds(300), std::chrono::seconds(2),
                                                 std::chrono::seconds(10)};
  for (const auto& [c, earlier_cut] : silent) {
    SCOPED_TRACE(c.name);
    ostrum_.on("POST", kOstrumTokenTarget, c.token);
    ostrum_.on("GET", kIdentityTarget, c.identity);
    for (const auto total : time_outs) {
      client_with_time_out(total);
      log::CapturedLines captured("error");
      const http::Response response = callback(pending());
      // std::end(time_outs)[-1] is the last time-out. A case runs again only when the exchange
      // before the silent endpoint logged its own failure, and never after the last time-out,
      // whose result must then pass.
      if (!earlier_cut.empty() && captured.contains(earlier_cut) && total != std::end(time_outs)[-1]) continue;
      answered_500_and_logged(response, captured, c.logged);
      break;
    }
  }
  // No failed sign-in may have stored the user.
  EXPECT_FALSE(user("ost-1"));
}

TEST(OstrumIdentity, LoginFallsBackToEmailThenId) {
  const struct {
    std::string body;
    std::string login;
  } cases[] = {
      {R"({"id":"1","login":"l","email":"e"})", "l"},
      {R"({"id":"1","email":"e","extra":[1]})", "e"},
      {R"({"id":"1"})", "1"},
  };
  // The login falls back to the e-mail, then to the id, and unknown fields such as extra are
  // ignored.
  for (const auto& c : cases) EXPECT_EQ(must(oauth_as::parse_ostrum_identity(c.body)).login, c.login) << c.body;

  // id is required, and a repeated id is an error too. The cause text begins with the parser's own
  // message.
  auto missing = oauth_as::parse_ostrum_identity(R"({"login":"l"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "parsing Ostrum identity JSON");
  EXPECT_EQ(missing.error().causes()[0].rfind("missing field `id`", 0), 0u) << missing.error().causes()[0];
  auto twice = oauth_as::parse_ostrum_identity(R"({"id":"1","id":"2"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().causes()[0].rfind("duplicate field `id`", 0), 0u);
}

TEST(OstrumIdentity, UrlAsksForTheFourFields) {
  const struct {
    std::string_view issuer;
    std::string_view url;
  } cases[] = {
      {"https://ostrum.example/hub//", "https://ostrum.example/hub/api/rest/users/me?fields=id%2Clogin%2Cname%2Cemail"},
      // The joined URL is the parser's serialization.
      {"HTTPS://Ostrum.Example:443", "https://ostrum.example/api/rest/users/me?fields=id%2Clogin%2Cname%2Cemail"},
      {"https://ostrum.example/a/../hub", "https://ostrum.example/hub/api/rest/users/me?fields=id%2Clogin%2Cname%2Cemail"},
  };
  // The issuer is parsed as a URL and the path is joined onto it. Trailing slashes are dropped,
  // the scheme and host are lower-cased, the default port is removed, .. is resolved, and the
  // comma in the fields list is percent-encoded.
  for (const auto& c : cases) EXPECT_EQ(oauth_as::ostrum_identity_url(c.issuer), c.url) << c.issuer;
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
