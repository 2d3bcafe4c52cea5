// The admin guard and GET /admin: the allowlist, the users with their live access
// tokens, and the settings, with the forms of the admin actions.
#include "web/admin/pages.hpp"

#include <string>
#include <vector>

#include "db/store.hpp"
#include "web/form_guard.hpp"
#include "web/responses.hpp"
#include "web/signin/session.hpp"
#include "web/templates.hpp"

namespace quorlan_mcp::web::admin {

namespace {

// Used when the admin passes the guard but the form's token does not match. The text asks for a
// reload instead of claiming a lack of access.
constexpr std::string_view kStaleForm =
    "Forbidden: the form's anti-forgery token is missing or invalid. Reload the admin page and try again.";

// Every refusal by the guard uses this one page, so a missing cookie, a bad session and a
// non-admin look the same.
http::Response forbidden() { return html_page(403, "Forbidden: administrator access is required."); }

}  // namespace

std::string signed_in_name(const db::UserRow& user) {
  // Only absent fields fall through; a display name that is present but empty is still returned.
  if (user.display_name) return *user.display_name;
  if (user.email) return *user.email;
  return user.ostrum_user_id;
}

// Checks run in order: cookie, then session signature, then the store. A verified session with no
// user id is refused like a missing cookie.
std::expected<db::UserRow, http::Response> require_admin(const AppState& state, const http::Request& request) {
  const auto cookie = signin::read_cookie(request.headers);
  if (!cookie) return std::unexpected(forbidden());
  auto session = signin::verify_session(*cookie, state.session_key);
  if (!session || !session->user_id) return std::unexpected(forbidden());
  auto user = db::get_user_by_id(state.pool, *session->user_id);
  // A store failure gives a 500 page rather than 403, so it is not confused with a lack of access.
  if (!user) return std::unexpected(html_internal_error("loading admin user", user.error()));
  // Refused in three cases: no such user, a user who is not an admin, or any status other than
  // "active", so a disabled admin is refused.
  if (!*user || !(*user)->is_admin || (*user)->status != "active") return std::unexpected(forbidden());
  return std::move(**user);
}

std::expected<db::UserRow, http::Response> require_admin_form(const AppState& state, const http::Request& request,
                                                              const std::optional<std::string>& csrf_token) {
  auto admin = require_admin(state, request);
  if (!admin) return admin;
  // The expected token is recomputed from the session key and this request's cookie text rather
  // than looked up. require_admin already required the cookie, so the empty fallback is not
  // reached.
  const std::string expected = admin_form_guard(state.session_key, signin::read_cookie(request.headers).value_or(""));
  if (!form_guard_matches(expected, csrf_token))
    return std::unexpected(html_page(403, kStaleForm));
  return admin;
}

// Loads the allowlist, the users, each user's live token count and the settings. The first store
// failure stops the page with a 500 page that names the step.
http::Response admin_dashboard(const AppState& state, const http::Request& request) {
  auto admin = require_admin(state, request);
  if (!admin) return std::move(admin.error());

  auto allowlist = db::list_allowlist(state.pool);
  if (!allowlist) return html_internal_error("listing allowlist", allowlist.error());
  // now is read once, so every user's token count is taken at the same instant.
  const std::int64_t now = db::now_unix();
  auto users = db::list_users(state.pool);
  if (!users) return html_internal_error("listing users", users.error());
  // sessions is filled in the same order as users, so sessions[i] belongs to (*users)[i] when the
  // views are built below.
  std::vector<std::int64_t> sessions;
  sessions.reserve(users->size());
  for (const db::UserRow& user : *users) {
    // One count query per user; a failure for any single user aborts the whole page.
    auto count = db::count_active_access_tokens(state.pool, user.id, now);
    if (!count) return html_internal_error("counting sessions", count.error());
    sessions.push_back(*count);
  }
  auto settings = db::list_settings(state.pool);
  if (!settings) return html_internal_error("listing settings", settings.error());

  AdminPage page;
  page.signed_in_name = signed_in_name(*admin);
  // Computed the same way require_admin_form computes it on submit, so forms from this page pass
  // for as long as the cookie stays the same.
  page.form_guard = admin_form_guard(state.session_key, signin::read_cookie(request.headers).value_or(""));
  for (const db::AllowlistRow& row : *allowlist)
    page.allowlist.push_back({row.ostrum_login_or_email, row.added_by.value_or("")});
  for (std::size_t i = 0; i < users->size(); ++i) {
    const db::UserRow& user = (*users)[i];
    page.users.push_back({user.ostrum_user_id, user.email.value_or(""), user.display_name.value_or(""),
                          user.is_admin, user.status, user.id, sessions[i]});
  }
  page.settings = std::move(*settings);
  return render_admin_page(page);
}

// Turns the view into the template's data. admin becomes "yes" or "no", id and sessions become
// strings, active is true only for status "active", and form_guard goes out as csrf_token.
http::Response render_admin_page(const AdminPage& page) {
  json::Value allowlist = json::Value::array();
  for (const AllowlistView& row : page.allowlist)
    allowlist.push_back({{"entry", row.entry}, {"added_by", row.added_by}});
  json::Value users = json::Value::array();
  for (const UserView& user : page.users) {
    users.push_back({{"ostrum_user_id", user.ostrum_user_id},
                     {"email", user.email},
                     {"name", user.name},
                     {"admin", user.is_admin ? "yes" : "no"},
                     {"status", user.status},
                     {"active", user.status == "active"},
                     {"id", std::to_string(user.id)},
                     {"sessions", std::to_string(user.sessions)}});
  }
  json::Value settings = json::Value::array();
  for (const db::SettingRow& row : page.settings) settings.push_back({{"key", row.key}, {"value", row.value}});

  json::Value data = json::Value::object();
  data["signed_in_name"] = page.signed_in_name;
  data["csrf_token"] = page.form_guard;
  data["allowlist"] = std::move(allowlist);
  data["users"] = std::move(users);
  data["settings"] = std::move(settings);
  return render_html(Page{"admin.html", "Admin", std::move(data)}, 200);
}

}  // namespace quorlan_mcp::web::admin
