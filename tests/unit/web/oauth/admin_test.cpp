/*
 * Exercises the /admin pages through the WebTest fixture: who the guard admits, what the dashboard
 * renders and how it escapes it, and what each form action changes in the store. Each test starts
 * with one active administrator whose signed-in cookie drives most requests. guard_shown reads the
 * page's hidden csrf_token, and admin_post appends it to a form body, so an accepted POST always
 * follows a GET of /admin in the same session. Tests seed rows directly through the db:: functions
 * on pool(), then check both the HTTP answer and the resulting store state.
 */
#include <gtest/gtest.h>

#include "common/log_setup.hpp"
#include "db/pool_core.hpp"
#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

class AdminPages : public WebTest {
 protected:
  // The administrator's display name holds angle brackets, so the dashboard test can check that
  // the signed-in name is escaped.
  AdminPages() { admin_ = make_user("ost-admin", true, "Ada <Admin>"); }

  // admin_post calls this twice per post, so both calls must stand for the same session for the
  // guard value to match it.
  std::string admin_cookie() const { return signed_in_cookie(admin_); }

  // The anti-forgery value of the admin page as `cookie` is shown it.
  std::string guard_shown(const std::string& cookie) {
    const http::Response page = get("/admin", cookie);
    // The value is read from the text after this marker up to the next double quote, and the first
    // csrf_token input on the page is used.
    const std::string marker = R"(name="csrf_token" value=")";
    const auto at = page.body.find(marker);
    // Throwing instead of failing an expectation aborts the test, with the page body as the
    // message, when the cookie is refused or the page has no form.
    if (page.status != 200 || at == std::string::npos) throw std::runtime_error("no admin form: " + page.body);
    const auto start = at + marker.size();
    return page.body.substr(start, page.body.find('"', start) - start);
  }
  // A form of the admin page submitted by the administrator's browser.
  http::Response admin_post(const std::string& target, const std::string& body) {
    // A fresh GET fetches the guard value before every post, so each call makes two requests. The
    // token field goes last, after the caller's own fields.
    return post_form(target, body + "&csrf_token=" + guard_shown(admin_cookie()), admin_cookie());
  }

  // This is the refusal of the administrator check: an HTML 403 page with the administrator
  // wording. A bad anti-forgery token gets a different wording, which is checked separately.
  static void expect_forbidden(const http::Response& response) {
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(response.body.find("<title>403 - quorlan-mcp</title>"), std::string::npos);
    EXPECT_NE(response.body.find("Forbidden: administrator access is required."), std::string::npos);
  }

  // Row id of the fixture's administrator, set by the constructor.
  std::int64_t admin_ = 0;
};

TEST_F(AdminPages, GuardRefusesAnyoneButAnActiveAdministrator) {
  const std::int64_t plain = make_user("ost-plain");
  const std::int64_t fallen = make_user("ost-fallen", true);
  must(db::disable_user(pool(), fallen));
  AppState other;
  // A key filled with 5s differs from the fixture's session key, so a session signed with it must
  // be rejected even though it names the real administrator.
  other.session_key.fill(5);
  // There are seven ways to be refused: no cookie, an unparsable value, the admin's session signed
  // with the wrong key, a pending sign-in with no user id, a non-admin, a disabled admin, and an
  // id with no user row.
  const std::optional<std::string> cookies[] = {
      std::nullopt,
      std::string("not-a-token"),
      must(signin::sign_session(signin::BrowserSession{"s", "v", std::nullopt, admin_}, other.session_key)),
      cookie_for(signin::BrowserSession{"s", "v", "/admin", std::nullopt}),
      signed_in_cookie(plain),
      signed_in_cookie(fallen),
      signed_in_cookie(9999),
  };
  for (const auto& cookie : cookies) {
    SCOPED_TRACE(cookie.value_or("(no cookie)"));
    expect_forbidden(get("/admin", cookie));
    // The POST carries no csrf_token, yet the answer is the administrator refusal, so the identity
    // check decides here.
    expect_forbidden(post_form("/admin/settings", "key=k&value=v", cookie));
  }
  // None of the refused POSTs may have written the setting.
  EXPECT_TRUE(must(db::list_settings(pool())).empty());
}

TEST_F(AdminPages, DashboardListsEverythingEscaped) {
  // upsert_user is used instead of make_user so that the e-mail column is set and can be checked
  // in the row.
  const std::int64_t bob = must(db::upsert_user(pool(), "ost-bob", "bob@x.test", std::nullopt, false)).id;
  const std::int64_t gone = make_user("ost-gone");
  must(db::disable_user(pool(), gone));
  const std::int64_t now = db::now_unix();
  must(db::insert_oauth_client(pool(), "c", "[]", std::nullopt));
  must(db::insert_access_token(pool(), "live", "c", bob, std::nullopt, now + 100));
  // This token expired one second ago. Together with the refresh token below, it must not raise
  // the live-token count above 1.
  must(db::insert_access_token(pool(), "expired", "c", bob, std::nullopt, now - 1));
  must(db::insert_refresh_token(pool(), "refresh", "c", bob, now + 100, std::nullopt));
  // The entry holds every HTML-special character, so the page must escape it both as text and
  // inside the hidden value attribute.
  must(db::add_allowlist_entry(pool(), "a&b<c>\"d'", "someone"));
  must(db::set_setting(pool(), "motd", "<hello>"));

  const http::Response page = get("/admin", admin_cookie());
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  const std::string& body = page.body;
  // Each fragment is searched for anywhere on the page, and the order between them is not checked.
  for (const std::string_view part : {
           "<title>Admin - quorlan-mcp</title>",
           "<h1>quorlan-mcp admin</h1>",
           "Signed in as <span class=\"primary\">Ada &lt;Admin&gt;</span>",
           "<code>a&amp;b&lt;c&gt;&quot;d&#x27;</code>",
           "<input type=\"hidden\" name=\"entry\" value=\"a&amp;b&lt;c&gt;&quot;d&#x27;\">",
           "<td class=\"muted\">someone</td>",
           "<code>motd</code></td><td>&lt;hello&gt;</td>",
           "<input type=\"hidden\" name=\"user_id\" value=\"" ,
           "Disable &amp; revoke",
           "<span class=\"muted\">disabled</span>",
       })
    EXPECT_NE(body.find(part), std::string::npos) << part;
  // The placeholders for empty lists must be absent once one allowlist entry and one setting
  // exist.
  EXPECT_EQ(body.find("No allowlist entries."), std::string::npos);
  EXPECT_EQ(body.find("No settings."), std::string::npos);

  // Bob: one live access token (refresh tokens and expired ones do not count).
  const std::size_t bob_row = body.find("<code>ost-bob</code>");
  ASSERT_NE(bob_row, std::string::npos);
  // Bob's cells run from his login cell up to the next </tr>.
  const std::string bob_cells = body.substr(bob_row, body.find("</tr>", bob_row) - bob_row);
  EXPECT_NE(bob_cells.find("<td>bob@x.test</td>"), std::string::npos) << bob_cells;
  // <td>1</td> is the live access-token count. The expired token and the refresh token are left
  // out of it.
  EXPECT_NE(bob_cells.find("<td>1</td>"), std::string::npos) << bob_cells;
  EXPECT_NE(bob_cells.find("value=\"" + std::to_string(bob) + "\""), std::string::npos) << bob_cells;
  // Newest user first.
  EXPECT_LT(body.find("<code>ost-gone</code>"), bob_row);
  EXPECT_LT(bob_row, body.find("<code>ost-admin</code>"));
  // A disabled user has no disable form.
  const std::size_t gone_row = body.find("<code>ost-gone</code>");
  // Only this row is searched, because the rows of active users do carry a disable form.
  const std::string gone_cells = body.substr(gone_row, body.find("</tr>", gone_row) - gone_row);
  EXPECT_EQ(gone_cells.find("/admin/users/disable"), std::string::npos);
}

TEST_F(AdminPages, EmptyListsAndTheNamelessAdministrator) {
  // No display name is given, so the page must fall back to showing the login.
  const std::int64_t nameless = make_user("ost-nameless", true);
  const http::Response page = get("/admin", signed_in_cookie(nameless));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Signed in as <span class=\"primary\">ost-nameless</span>"), std::string::npos);
  EXPECT_NE(page.body.find("<td colspan=\"3\" class=\"muted\">No allowlist entries.</td>"), std::string::npos);
  EXPECT_NE(page.body.find("<td colspan=\"2\" class=\"muted\">No settings.</td>"), std::string::npos);
  // The signed-in administrator is itself a user, so the empty-users placeholder cannot appear.
  EXPECT_EQ(page.body.find("No users yet."), std::string::npos);
}

TEST_F(AdminPages, StoreFailureWhileLoadingTheAdministrator) {
  {
    // Foreign keys are turned off first, so rows that reference users cannot stop DROP TABLE
    // users. The lease ends with the block, before the request is made.
    auto lease = must(db::acquire(pool()));
    must(lease->exec("PRAGMA foreign_keys=OFF"));
    must(lease->exec("DROP TABLE users"));
  }
  // Captures error-level log lines while this object lives, so the 500 can be tied to its logged
  // cause.
  log::CapturedLines captured("error");
  const http::Response response = get("/admin", admin_cookie());
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(response.body.find("Internal Server Error"), std::string::npos);
  // If the expectation fails, the first captured line is printed to show what was logged instead.
  EXPECT_TRUE(captured.contains("quorlan_mcp::web::admin: loading admin user error=fetching user by id"))
      << (captured.lines().empty() ? "" : captured.lines()[0]);
}

TEST_F(AdminPages, AllowlistActions) {
  // %20%20 and %09 are two leading spaces and a trailing tab. The stored entry shows that they are
  // trimmed and that %40 is decoded to @.
  const http::Response added = admin_post("/admin/allowlist/add", "entry=%20%20a%40x.test%09");
  EXPECT_EQ(added.status, 302);
  EXPECT_EQ(location(added), "/admin");
  // A successful action redirects to /admin with an empty body and sets no new session cookie.
  EXPECT_TRUE(added.body.empty());
  EXPECT_FALSE(added.headers.contains("Set-Cookie"));
  auto entries = must(db::list_allowlist(pool()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ostrum_login_or_email, "a@x.test");
  // added_by records the administrator's display name, not the login.
  EXPECT_EQ(entries[0].added_by, "Ada <Admin>");

  // The entry consists only of spaces, one of them a multi-byte character. It is still refused as
  // empty, so trimming covers more than ASCII spaces.
  const http::Response blank = admin_post("/admin/allowlist/add", "entry=+%E3%80%80+");
  EXPECT_EQ(blank.status, 400);
  EXPECT_NE(blank.body.find("Allowlist entry must not be empty"), std::string::npos);

  // Removing an entry that does not exist still redirects, with no error.
  EXPECT_EQ(admin_post("/admin/allowlist/remove", "entry=unknown").status, 302);
  EXPECT_EQ(admin_post("/admin/allowlist/remove", "entry=+a%40x.test+").status, 302);
  EXPECT_TRUE(must(db::list_allowlist(pool())).empty());
}

TEST_F(AdminPages, SettingAction) {
  // The key is trimmed, but the value is stored with its spaces, as the expected " hi " shows.
  EXPECT_EQ(admin_post("/admin/settings", "key=+motd+&value=+hi+").status, 302);
  // A missing value field is stored as an empty string.
  EXPECT_EQ(admin_post("/admin/settings", "key=empty").status, 302);
  // The settings come back ordered by key, so empty comes before motd.
  EXPECT_EQ(must(db::list_settings(pool())),
            (std::vector<db::SettingRow>{{"empty", ""}, {"motd", " hi "}}));
  const http::Response blank = admin_post("/admin/settings", "key=+&value=v");
  EXPECT_EQ(blank.status, 400);
  EXPECT_NE(blank.body.find("Setting key must not be empty"), std::string::npos);
}

TEST_F(AdminPages, DisableAction) {
  const std::int64_t bob = make_user("ost-bob");
  must(db::insert_oauth_client(pool(), "c", "[]", std::nullopt));
  must(db::insert_access_token(pool(), "live", "c", bob, std::nullopt, db::now_unix() + 100));

  EXPECT_EQ(admin_post("/admin/users/disable", "user_id=" + std::to_string(bob)).status, 302);
  EXPECT_EQ(must(db::get_user_by_id(pool(), bob))->status, "disabled");
  // Disabling a user also revokes their live access tokens.
  EXPECT_EQ(must(db::count_active_access_tokens(pool(), bob, db::now_unix())), 0);
  // An unknown user id is ignored and still redirects.
  EXPECT_EQ(admin_post("/admin/users/disable", "user_id=424242").status, 302);

  // Disabling oneself ends one's admin access.
  EXPECT_EQ(admin_post("/admin/users/disable", "user_id=" + std::to_string(admin_)).status, 302);
  expect_forbidden(get("/admin", admin_cookie()));
}

TEST_F(AdminPages, EveryFormCarriesTheAntiForgeryValue) {
  must(db::add_allowlist_entry(pool(), "someone", "x"));
  const std::string guard = guard_shown(admin_cookie());
  // The guard value has a fixed length of 43 characters.
  EXPECT_EQ(guard.size(), 43u);
  const http::Response page = get("/admin", admin_cookie());
  std::size_t forms = 0;
  // Each form is the text from one <form up to its next </form>. Each one must carry the hidden
  // field with exactly the value that guard_shown read from the first one.
  for (auto at = page.body.find("<form"); at != std::string::npos; at = page.body.find("<form", at + 1)) {
    ++forms;
    const std::string form = page.body.substr(at, page.body.find("</form>", at) - at);
    EXPECT_NE(form.find(R"(<input type="hidden" name="csrf_token" value=")" + guard + "\">"), std::string::npos)
        << form;
  }
  // The seeded allowlist entry adds a remove form, so the page must have at least four forms.
  EXPECT_GE(forms, 4u);
}

TEST_F(AdminPages, PostsWithoutThePagesOwnValueChangeNothing) {
  const std::int64_t bob = make_user("ost-bob");
  // A second administrator supplies a genuine guard value that belongs to someone else.
  const std::int64_t other_admin = make_user("ost-admin-2", true);
  must(db::add_allowlist_entry(pool(), "kept", "x"));
  const std::string guard = guard_shown(admin_cookie());
  // Five bad csrf_token suffixes, each tried against all four actions below, make twenty refused
  // posts.
  const struct {
    std::string name;
    std::string suffix;
  } values[] = {
      {"missing", ""},
      {"empty", "&csrf_token="},
      {"forged", "&csrf_token=" + std::string(guard.size(), 'A')},
      {"another administrator's", "&csrf_token=" + guard_shown(signed_in_cookie(other_admin))},
      {"of another session of the same administrator",
       "&csrf_token=" + guard_shown(cookie_for(signin::BrowserSession{"state-9", "verifier-9", std::nullopt, admin_}))},
  };
  const std::pair<std::string, std::string> actions[] = {
      {"/admin/allowlist/add", "entry=new"},
      {"/admin/allowlist/remove", "entry=kept"},
      {"/admin/users/disable", "user_id=" + std::to_string(bob)},
      {"/admin/settings", "key=k&value=v"},
  };
  for (const auto& value : values) {
    for (const auto& [target, body] : actions) {
      SCOPED_TRACE(value.name + " " + target);
      // Every post uses the fixture admin's own cookie, so only the token differs from a valid
      // submission.
      const http::Response response = post_form(target, body + value.suffix, admin_cookie());
      EXPECT_EQ(response.status, 403);
      EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
      // The apostrophe of form's is HTML-escaped in the page text.
      EXPECT_NE(response.body.find("Forbidden: the form&#x27;s anti-forgery token is missing or invalid."),
                std::string::npos)
          << response.body;
    }
  }
  // None of the twenty refused posts may have changed the allowlist, the user status or the
  // settings.
  const auto entries = must(db::list_allowlist(pool()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ostrum_login_or_email, "kept");
  EXPECT_EQ(must(db::get_user_by_id(pool(), bob))->status, "active");
  EXPECT_TRUE(must(db::list_settings(pool())).empty());
}

TEST_F(AdminPages, FormsAreReadBeforeTheGuard) {
  // No session at all: a malformed form is still refused by the extraction.
  EXPECT_EQ(post_form("/admin/users/disable", "user_id=abc").status, 422);
  EXPECT_EQ(post_form("/admin/allowlist/add", "other=x").status, 422);
  // A POST with no body and no content type is answered 415 before any session is looked at.
  EXPECT_EQ(send("POST", "/admin/settings", std::nullopt, std::nullopt).status, 415);
  // A signed-in administrator with a malformed form also gets 422, not the 403 of a missing token.
  EXPECT_EQ(post_form("/admin/users/disable", "user_id=abc", admin_cookie()).status, 422);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
