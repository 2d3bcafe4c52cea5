// The admin actions behind the admin page's forms: allowlist add and remove, disabling
// a user, and setting a value. Each passes the admin guard first and goes back to
// /admin when done.
#include <string>

#include "common/text.hpp"
#include "db/store.hpp"
#include "web/admin/pages.hpp"
#include "web/responses.hpp"
#include "web/signin/session.hpp"
#include "web/templates.hpp"

namespace quorlan_mcp::web::admin {

namespace {

// Every action that succeeds answers with this redirect back to the dashboard, with no cookie
// value passed.
http::Response back_to_admin() { return signin::redirect_with_cookie("/admin", std::nullopt); }

}  // namespace

// Add and remove read the same form, so both routes share this one extractor.
std::expected<AllowlistForm, http::Response> extract_allowlist_form(const http::Request& request) {
  return http::extract_form<AllowlistForm>(request);
}

http::Response admin_allowlist_add(const AppState& state, const http::Request& request, const AllowlistForm& form) {
  // The guard runs before any input is checked, so a non-admin or a stale form gets the guard's
  // response even when the entry is empty.
  auto admin = require_admin_form(state, request, form.csrf_token);
  if (!admin) return std::move(admin.error());
  // The entry is trimmed of Unicode whitespace before it is checked or stored; for example "  dev
  // " is stored as "dev", and "   " is refused with 400.
  const std::string_view entry = common::trim_unicode_whitespace(form.entry);
  if (entry.empty()) return html_page(400, "Allowlist entry must not be empty");
  // Records who added the entry, using signed_in_name's fallback order.
  const std::string added_by = signed_in_name(*admin);
  if (auto added = db::add_allowlist_entry(state.pool, entry, added_by); !added)
    return html_internal_error("adding allowlist entry", added.error());
  return back_to_admin();
}

http::Response admin_allowlist_remove(const AppState& state, const http::Request& request,
                                      const AllowlistForm& form) {
  auto admin = require_admin_form(state, request, form.csrf_token);
  if (!admin) return std::move(admin.error());
  // Unlike add, this does not refuse an entry that is empty after trimming; it goes to the store
  // as it is.
  const std::string_view entry = common::trim_unicode_whitespace(form.entry);
  if (auto removed = db::remove_allowlist_entry(state.pool, entry); !removed)
    return html_internal_error("removing allowlist entry", removed.error());
  return back_to_admin();
}

http::Response admin_disable_user(const AppState& state, const http::Request& request,
                                  const DisableUserForm& form) {
  auto admin = require_admin_form(state, request, form.csrf_token);
  if (!admin) return std::move(admin.error());
  // The form's user_id goes to the store unchanged.
  if (auto disabled = db::disable_user(state.pool, form.user_id); !disabled)
    return html_internal_error("disabling user", disabled.error());
  return back_to_admin();
}

http::Response admin_set_setting(const AppState& state, const http::Request& request, const SettingForm& form) {
  auto admin = require_admin_form(state, request, form.csrf_token);
  if (!admin) return std::move(admin.error());
  const std::string_view key = common::trim_unicode_whitespace(form.key);
  if (key.empty()) return html_page(400, "Setting key must not be empty");
  // An absent value field is saved as the empty text, so posting only a key sets that setting to
  // "".
  if (auto saved = db::set_setting(state.pool, key, form.value.value_or("")); !saved)
    return html_internal_error("saving setting", saved.error());
  return back_to_admin();
}

}  // namespace quorlan_mcp::web::admin
