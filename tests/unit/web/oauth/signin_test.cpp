/*
 * Tests the browser sign-in entry points: the check that decides where a finished sign-in may
 * return, the sign-in page, and /login/start. /login/start replaces any session cookie with a
 * pending one that holds the return target and a fresh state, then redirects to the upstream
 * authorize URL. The test reads the session back from the response's cookie through
 * session_set_by.
 */
#include <gtest/gtest.h>

#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

// A target has to be a path that starts with exactly one slash. Backslashes, control characters
// (tab, DEL, NUL) and a query that embeds an absolute URL are refused, and so is the empty string.
TEST(ReturnTo, OnlyLocalPathsAreSafe) {
  const struct {
    std::string_view target;
    bool safe;
  } cases[] = {
      {"/", true},
      {"/admin", true},
      {"/authorize?client_id=a&redirect_uri=http%3A%2F%2Fx", true},
      {"", false},
      {"admin", false},
      {"//evil.example", false},
      {"/x?next=http://evil.example", false},
      {"/a\\b", false},
      {"/a\tb", false},
      {"/a\x7f", false},
      {std::string_view("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(signin::is_safe_return_to(c.target), c.safe) << c.target;
  EXPECT_EQ(signin::default_login_target(), "/healthz");
}

class SignIn : public WebTest {};

TEST_F(SignIn, LoginPage) {
  // A request that already carries a session still gets the sign-in page.
  const http::Response page = get("/login", signed_in_cookie(1));
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  for (const std::string_view part : {
           "<!doctype html>",
           "<title>Sign in - quorlan-mcp</title>",
           "<h1>quorlan-mcp</h1>",
           "<div class=\"card\">",
           "<p>Sign in with your Quorlan Ostrum account to continue.</p>",
           "<a class=\"primary\" href=\"/login/start?return_to=/admin\">Sign in with Quorlan Ostrum &rarr;</a>",
           "<p class=\"muted\">Access is limited to allowlisted accounts.</p>",
       })
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
}

TEST_F(SignIn, StartSetsAPendingSessionAndGoesToOstrum) {
  const struct {
    std::string query;
    std::string return_to;
  } cases[] = {
      {"", "/admin"},
      {"?return_to=", "/admin"},
      {"?return_to=//evil.example", "/admin"},
      {"?return_to=/x%3Fu%3Dhttp://e", "/admin"},
      {"?return_to=/a%5Cb", "/admin"},
      {"?return_to=/a%09b", "/admin"},
      {"?return_to=/", "/"},
      {"?return_to=%2Fauthorize%3Fclient_id%3Dc%26state%3Ds", "/authorize?client_id=c&state=s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A signed-in browser is signed out until the new sign-in completes.
    const http::Response response = get("/login/start" + c.query, signed_in_cookie(1));
    ASSERT_EQ(response.status, 302) << response.body;
    const signin::BrowserSession session = session_set_by(response);
    EXPECT_EQ(session.return_to, c.return_to);
    // No user is set on the new session, so the old sign-in no longer counts.
    EXPECT_EQ(session.user_id, std::nullopt);
    const std::string to = location(response);
    EXPECT_TRUE(to.starts_with(ostrum_.base_url() + "/api/rest/oauth2/auth?")) << to;
    // The state in the redirect must equal the one stored in the session, which lets the callback
    // match them; the surrounding ampersands make sure it is a whole parameter.
    EXPECT_NE(to.find("&state=" + session.ostrum_state + "&"), std::string::npos) << to;
    EXPECT_TRUE(response.body.empty());
  }
}

TEST_F(SignIn, StartRejectsARepeatedKey) {
  // A repeated key is refused with 400 instead of one of the values being picked.
  EXPECT_EQ(get("/login/start?return_to=/a&return_to=/b").status, 400);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
