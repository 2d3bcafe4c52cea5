/*
 * Tests the /authorize endpoint: how a request is validated, when the browser is sent to sign in
 * at Ostrum, what the consent page shows, and how a consent decision becomes a stored
 * authorization code. The fixture registers client-a, whose only accepted callback is the loopback
 * one, and a client with no display name, and it creates one active user. A decision travels as a
 * GET back to /authorize with consent and csrf_token added. guard_shown must therefore load the
 * consent page for the same target and cookie first. code_rows counts the stored codes to show
 * when nothing was issued.
 */
#include <gtest/gtest.h>

#include "common/log_setup.hpp"
#include "db/pool_core.hpp"
#include "web/form_guard.hpp"
#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

// This PKCE challenge is used by request(). Tests compare it with the stored code row and with the
// subject a guard value is made for.
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

class AuthorizeEndpoint : public WebTest {
 protected:
  AuthorizeEndpoint() {
    user_ = make_user("ostrum-1");
    make_client("client-a", R"(["http://127.0.0.1:7777/cb","http://evil.example/cb"])", "Tool <&> \"Co\"");
    make_client("nameless");
  }

  // A complete, valid authorization request of client-a with `extra` appended.
  static std::string request(std::string_view extra = "") {
    // The redirect_uri is percent-encoded, and state holds an encoded space and a tilde, so tests
    // can see how the state is decoded and encoded again on the way back.
    return "/authorize?response_type=code&client_id=client-a&redirect_uri=http%3A%2F%2F127.0.0.1%3A7777%2Fcb"
           "&code_challenge=" +
           std::string(kChallenge) + "&code_challenge_method=S256&state=st%20a~te" + std::string(extra);
  }

  std::string signed_in() const { return signed_in_cookie(user_); }

  // The anti-forgery value of the consent page that `cookie` is shown for `target`.
  std::string guard_shown(const std::string& target, const std::string& cookie) {
    const http::Response page = get(target, cookie);
    const std::string marker = R"(name="csrf_token" value=")";
    const auto at = page.body.find(marker);
    if (page.status != 200 || at == std::string::npos) throw std::runtime_error("no consent form: " + page.body);
    const auto start = at + marker.size();
    return page.body.substr(start, page.body.find('"', start) - start);
  }
  // The consent form for `target` submitted with `decision`, as the browser would.
  http::Response decide(const std::string& target, std::string_view decision) {
    // The guard is read from the page of this same target with this same cookie, because the value
    // depends on the request it was shown for.
    return get(target + "&consent=" + std::string(decision) + "&csrf_token=" + guard_shown(target, signed_in()),
               signed_in());
  }
  // Counts every authorization_codes row directly with SQL, without going through the code lookup
  // functions.
  std::int64_t code_rows() {
    auto lease = must(db::acquire(pool()));
    auto statement = must(lease->prepare("SELECT count(*) AS n FROM authorization_codes"));
    must(statement.step());
    std::int64_t n = -1;
    must(db::sql::RowReader(statement)("n", n).finish());
    return n;
  }

  std::int64_t user_ = 0;
};

TEST_F(AuthorizeEndpoint, ChecksBeforeTheClientIsTrustedAnswer400) {
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/authorize", "Bad Request: missing client_id"},
      {"/authorize?client_id=client-a", "Bad Request: missing redirect_uri"},
      {"/authorize?client_id=nobody&redirect_uri=http://127.0.0.1:7777/cb", "Bad Request: unknown client_id"},
      // Exact match only: a trailing "/" or another case is another URI.
      {"/authorize?client_id=client-a&redirect_uri=http://127.0.0.1:7777/cb/",
       "Bad Request: redirect_uri does not exactly match a registered, allowed callback"},
      {"/authorize?client_id=client-a&redirect_uri=HTTP://127.0.0.1:7777/cb",
       "Bad Request: redirect_uri does not exactly match a registered, allowed callback"},
      // Registered, but no longer an allowed callback.
      {"/authorize?client_id=client-a&redirect_uri=http://evil.example/cb",
       "Bad Request: redirect_uri does not exactly match a registered, allowed callback"},
  };
  // Each answer is plain text with status 400 and no redirect, since the redirect_uri has not yet
  // been proved to belong to the client.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A signed-in cookie is sent, so the order of the checks decides the answer, not a missing
    // session.
    const http::Response response = get(c.target, signed_in());
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(AuthorizeEndpoint, UnparsableRegisteredUrisMatchNothing) {
  // A registered list that is not a JSON array of strings matches no URI, not even one it
  // contains.
  make_client("broken", R"({"uri":"http://127.0.0.1:7777/cb"})");
  make_client("mixed", R"(["http://127.0.0.1:7777/cb", 5])");
  for (const std::string client : {"broken", "mixed"}) {
    const http::Response response = get("/authorize?client_id=" + client + "&redirect_uri=http://127.0.0.1:7777/cb");
    EXPECT_EQ(response.status, 400) << client;
  }
}

TEST_F(AuthorizeEndpoint, RequestErrorsGoBackToTheClient) {
  // Client and redirect URI are valid here, so from now on errors are redirected to the callback.
  const std::string base = "/authorize?client_id=client-a&redirect_uri=http://127.0.0.1:7777/cb";
  const struct {
    std::string query;
    std::string location;
  } cases[] = {
      {"&response_type=token&state=s1", "http://127.0.0.1:7777/cb?error=unsupported_response_type&state=s1"},
      {"", "http://127.0.0.1:7777/cb?error=unsupported_response_type"},
      {"&response_type=code&code_challenge=c&code_challenge_method=s256&state=s1",
       "http://127.0.0.1:7777/cb?error=invalid_request&state=s1"},
      {"&response_type=code&code_challenge=c&code_challenge_method=plain",
       "http://127.0.0.1:7777/cb?error=invalid_request"},
      {"&response_type=code&code_challenge_method=S256&state=s1",
       "http://127.0.0.1:7777/cb?error=invalid_request&state=s1"},
  };
  // state is echoed back only when the request had one. A lower-case s256 and the plain method
  // both give invalid_request, as does a missing challenge, while a missing response_type gives
  // unsupported_response_type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const http::Response response = get(base + c.query, signed_in());
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(location(response), c.location);
    // These redirects do not start a sign-in, so no session cookie is set.
    EXPECT_FALSE(response.headers.contains("Set-Cookie"));
  }
}

TEST_F(AuthorizeEndpoint, BrowserWithoutSignedInSessionIsSentToOstrum) {
  // The request already carries consent=granted, yet without a signed-in session it still goes to
  // sign-in first.
  const std::string target = request("&consent=granted");
  const std::string raw_query = target.substr(target.find('?') + 1);
  AppState other_key_state;
  // A key filled with 1s, so that a session signed with it is not accepted.
  other_key_state.session_key.fill(1);
  // No cookie, a session signed with another key, and a pending sign-in without a user id all
  // count as signed out.
  const std::optional<std::string> cookies[] = {
      std::nullopt,
      must(signin::sign_session(signin::BrowserSession{"s", "v", std::nullopt, user_}, other_key_state.session_key)),
      cookie_for(signin::BrowserSession{"s", "v", "/admin", std::nullopt}),
  };
  for (const auto& cookie : cookies) {
    const http::Response response = get(target, cookie);
    ASSERT_EQ(response.status, 302);
    EXPECT_TRUE(location(response).starts_with(ostrum_.base_url() + "/api/rest/oauth2/auth?response_type=code"))
        << location(response);
    // The new pending session stores the full original query, so the sign-in can return to the
    // same request.
    const signin::BrowserSession pending = session_set_by(response);
    EXPECT_EQ(pending.return_to, "/authorize?" + raw_query);
    EXPECT_EQ(pending.user_id, std::nullopt);
    // The state in the Ostrum redirect is the one stored in the session, and a fresh 43-character
    // PKCE verifier is kept there too.
    EXPECT_NE(location(response).find("state=" + pending.ostrum_state), std::string::npos);
    EXPECT_EQ(pending.pkce_verifier.size(), 43u);
  }
  // The client row is still present after the sign-in redirects.
  EXPECT_EQ(must(db::get_oauth_client(pool(), "client-a"))->client_id, "client-a");
}

// A signed session whose user was disabled, or whose id has no user row, counts as no
// session: the consent page and its submission alike send the browser to sign in, and
// no code is stored.
TEST_F(AuthorizeEndpoint, SessionWithoutAnActiveUserIsSentToOstrum) {
  const std::int64_t disabled = make_user("ostrum-gone");
  must(db::disable_user(pool(), disabled));
  // An id 1000 past an existing row stands for an id with no user row.
  const std::int64_t missing = disabled + 1000;
  const auto submitted = [this](const std::string& cookie) {
    // The guard is computed directly for this cookie and for the request's subject, with no scope.
    // The submission passes the form check, so only the missing active user can refuse it.
    const std::string guard =
        consent_form_guard(state_->session_key, cookie, ConsentSubject{"client-a", kRedirectUri, kChallenge, {}});
    return request("&consent=granted&csrf_token=" + guard);
  };
  const struct {
    std::string name;
    std::int64_t user_id;
    bool submit;
  } cases[] = {
      {"disabled user, page", disabled, false},
      {"disabled user, consent granted", disabled, true},
      {"missing user, page", missing, false},
      {"missing user, consent granted", missing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cookie = signed_in_cookie(c.user_id);
    const std::string target = c.submit ? submitted(cookie) : request();
    const http::Response response = get(target, cookie);
    ASSERT_EQ(response.status, 302) << response.body;
    EXPECT_TRUE(location(response).starts_with(ostrum_.base_url() + "/api/rest/oauth2/auth?")) << location(response);
    const signin::BrowserSession pending = session_set_by(response);
    EXPECT_EQ(pending.return_to, "/authorize?" + target.substr(target.find('?') + 1));
    EXPECT_EQ(pending.user_id, std::nullopt);
  }
  // None of the four cases may have issued a code.
  EXPECT_EQ(code_rows(), 0);
}

TEST_F(AuthorizeEndpoint, ConsentPageShowsTheClientAndRepeatsTheRequest) {
  // The %20 in the scope is shown decoded as read write.
  const http::Response page = get(request("&scope=read%20write"), signed_in());
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>Authorize - quorlan-mcp</title>"), std::string::npos);
  EXPECT_NE(page.body.find("<h1>Authorize access</h1>"), std::string::npos);
  // The client's name is HTML-escaped in the sentence.
  EXPECT_NE(page.body.find("<span class=\"primary\">Tool &lt;&amp;&gt; &quot;Co&quot;</span> is requesting access to "
                           "act on your behalf via quorlan-mcp."),
            std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("Scope: <code>read write</code>"), std::string::npos);
  const std::string hidden[] = {
      R"(<input type="hidden" name="response_type" value="code">)",
      R"(<input type="hidden" name="client_id" value="client-a">)",
      R"(<input type="hidden" name="redirect_uri" value="http://127.0.0.1:7777/cb">)",
      R"(<input type="hidden" name="code_challenge" value="E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM">)",
      R"(<input type="hidden" name="code_challenge_method" value="S256">)",
      R"(<input type="hidden" name="state" value="st a~te">)",
      R"(<input type="hidden" name="scope" value="read write">)",
      R"(<input type="hidden" name="csrf_token" value=")",
      R"(<button type="submit" name="consent" value="granted" class="primary">Authorize</button>)",
      R"(<button type="submit" name="consent" value="denied">Deny</button>)",
  };
  // Each element is searched for from the position of the previous match, so the test checks their
  // order inside the form as well as their presence.
  std::size_t at = page.body.find(R"(<form method="get" action="/authorize">)");
  ASSERT_NE(at, std::string::npos);
  for (const std::string& element : hidden) {
    const std::size_t next = page.body.find(element, at);
    EXPECT_NE(next, std::string::npos) << element;  // in this order
    if (next != std::string::npos) at = next;
  }
  // No element may end right after value="granted", as a hidden consent input would. The value
  // appears only on the button.
  EXPECT_EQ(page.body.find("name=\"consent\" value=\"granted\">"), std::string::npos);
}

TEST_F(AuthorizeEndpoint, ConsentPageDefaults) {
  // A client with no name, no scope, and a percent-encoded state holding characters that must be
  // escaped.
  const std::string target =
      "/authorize?response_type=code&client_id=nameless&redirect_uri=http://127.0.0.1:7777/cb&code_challenge=c"
      "&code_challenge_method=S256&state=%3Cx%27%3E";
  const http::Response page = get(target, signed_in());
  ASSERT_EQ(page.status, 200);
  // Defaults: a generic application name, offline_access shown as the scope, and no scope input
  // repeated in the form.
  EXPECT_NE(page.body.find("<span class=\"primary\">An application</span>"), std::string::npos);
  EXPECT_NE(page.body.find("Scope: <code>offline_access</code>"), std::string::npos);
  EXPECT_EQ(page.body.find("name=\"scope\""), std::string::npos);
  EXPECT_NE(page.body.find(R"(name="state" value="&lt;x&#x27;&gt;")"), std::string::npos);
}

TEST_F(AuthorizeEndpoint, RefusedConsentRedirectsWithAccessDenied) {
  // Only the exact value granted grants access. denied, a capitalized Granted and an empty value
  // are all refusals.
  for (const std::string consent : {"denied", "Granted", ""}) {
    const http::Response response = decide(request(), consent);
    EXPECT_EQ(response.status, 302) << consent;
    // The state comes back form-encoded: the space as + and the tilde as %7E.
    EXPECT_EQ(location(response), "http://127.0.0.1:7777/cb?error=access_denied&state=st+a%7Ete") << consent;
  }
}

TEST_F(AuthorizeEndpoint, GrantedConsentIssuesAStoredSingleUseCode) {
  const std::int64_t before = db::now_unix();
  const http::Response response = decide(request(), "granted");
  ASSERT_EQ(response.status, 302);
  EXPECT_FALSE(response.headers.contains("Set-Cookie"));
  const std::string to = location(response);
  const std::string prefix = "http://127.0.0.1:7777/cb?code=";
  ASSERT_TRUE(to.starts_with(prefix)) << to;
  const std::size_t amp = to.find('&', prefix.size());
  ASSERT_NE(amp, std::string::npos);
  const std::string code = to.substr(prefix.size(), amp - prefix.size());
  // Only the hash of the 43-character code is stored, so the row is found by hashing the code
  // taken from the redirect.
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(to.substr(amp), "&state=st+a%7Ete");

  auto row = must(db::get_authorization_code(pool(), db::hash_token(code)));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->client_id, "client-a");
  EXPECT_EQ(row->user_id, user_);
  EXPECT_EQ(row->redirect_uri, kRedirectUri);
  EXPECT_EQ(row->code_challenge, kChallenge);
  // No scope was requested, so none is stored, not even the offline_access default shown on the
  // page.
  EXPECT_EQ(row->scope, std::nullopt);
  EXPECT_FALSE(row->used);
  // Expiry is 600 seconds after issue, bounded by the clock before and after the request.
  EXPECT_GE(row->expires_at, before + 600);
  EXPECT_LE(row->expires_at, db::now_unix() + 600);
}

TEST_F(AuthorizeEndpoint, DecisionWithoutThisBrowsersFormGetsThePageAgain) {
  const std::int64_t other_user = make_user("ostrum-2");
  make_client("client-two", R"(["http://127.0.0.1:7777/cb","http://127.0.0.1:7777/other"])");
  // client-two's request for the same challenge and scope, to one of its two callbacks.
  const auto two = [](std::string_view path) {
    return "/authorize?response_type=code&client_id=client-two&redirect_uri=http%3A%2F%2F127.0.0.1%3A7777" +
           std::string(path) + "&code_challenge=" + std::string(kChallenge) + "&code_challenge_method=S256&scope=read";
  };
  // The guard is taken for a request with scope read. Each case below changes the token, the
  // session or the request the token covers.
  const std::string scoped = request("&scope=read");
  const std::string guard = guard_shown(scoped, signed_in());
  const struct {
    std::string name;
    std::string target;
    std::string cookie;
  } cases[] = {
      {"crafted link", scoped + "&consent=granted", signed_in()},
      {"crafted denial", scoped + "&consent=denied", signed_in()},
      {"empty value", scoped + "&consent=granted&csrf_token=", signed_in()},
      {"forged value", scoped + "&consent=granted&csrf_token=" + std::string(guard.size(), 'A'), signed_in()},
      {"truncated value", scoped + "&consent=granted&csrf_token=" + guard.substr(1), signed_in()},
      {"another session's value", scoped + "&consent=granted&csrf_token=" + guard_shown(scoped, signed_in_cookie(other_user)),
       signed_in()},
      {"value of a fresh sign-in of the same user",
       scoped + "&consent=granted&csrf_token=" + guard,
       cookie_for(signin::BrowserSession{"state-2", "verifier-2", std::nullopt, user_})},
      {"other scope", request("&scope=admin") + "&consent=granted&csrf_token=" + guard, signed_in()},
      {"no scope", request() + "&consent=granted&csrf_token=" + guard, signed_in()},
      {"other challenge",
       "/authorize?response_type=code&client_id=client-a&redirect_uri=http%3A%2F%2F127.0.0.1%3A7777%2Fcb"
       "&code_challenge=other&code_challenge_method=S256&state=st%20a~te&scope=read&consent=granted&csrf_token=" +
           guard,
       signed_in()},
      {"other client", two("/cb") + "&consent=granted&csrf_token=" + guard, signed_in()},
      {"other redirect URI", two("/other") + "&consent=granted&csrf_token=" + guard_shown(two("/cb"), signed_in()),
       signed_in()},
  };
  // Even a denial needs a valid token. A failed form check is not an error answer: it shows the
  // consent page again with status 200 and no redirect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = get(c.target, c.cookie);
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body.find("<h1>Authorize access</h1>"), std::string::npos);
    EXPECT_FALSE(response.headers.contains("Location"));
  }
  EXPECT_EQ(code_rows(), 0);
}

TEST_F(AuthorizeEndpoint, TheSameFormWorksForTheWholeSession) {
  const std::string target = request("&scope=read");
  const std::string submitted = target + "&consent=granted&csrf_token=" + guard_shown(target, signed_in());
  // The same submitted URL is accepted twice and each use issues a new code, so the guard value
  // stays valid for the whole session.
  for (int i = 0; i < 2; ++i) {
    const http::Response response = get(submitted, signed_in());
    EXPECT_EQ(response.status, 302);
    EXPECT_TRUE(location(response).starts_with("http://127.0.0.1:7777/cb?code=")) << location(response);
  }
  EXPECT_EQ(code_rows(), 2);
}

TEST_F(AuthorizeEndpoint, StoreFailureOnTheClientLookupIsLogged) {
  {
    auto lease = must(db::acquire(pool()));
    // The three tables that refer to oauth_clients are dropped first, so that oauth_clients itself
    // can be dropped.
    must(lease->exec("DROP TABLE authorization_codes"));
    must(lease->exec("DROP TABLE access_tokens"));
    must(lease->exec("DROP TABLE refresh_tokens"));
    must(lease->exec("DROP TABLE oauth_clients"));
  }
  log::CapturedLines captured("error");
  const http::Response response = get(request(), signed_in());
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "Internal Server Error");
  // The logged line names both the failed step and the store's own error.
  EXPECT_TRUE(captured.contains("loading client"));
  EXPECT_TRUE(captured.contains("error=fetching oauth client"));
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
