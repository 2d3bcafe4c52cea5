#pragma once
// The admin pages: the guard every admin route runs first, the dashboard at GET
// /admin, and the four POST actions behind its forms.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/rows.hpp"
#include "web/app_state.hpp"
#include "web/http/extract.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/http/router.hpp"

namespace quorlan_mcp::web::admin {

struct AllowlistView {
  std::string entry;
  std::string added_by;  // empty when nobody is recorded
};

struct UserView {
  std::string ostrum_user_id;
  std::string email;  // empty when absent
  std::string name;   // empty when absent
  bool is_admin = false;
  std::string status;
  std::int64_t id = 0;
  std::int64_t sessions = 0;  // live access tokens
};

struct AdminPage {
  std::string signed_in_name;
  std::string form_guard;  // the anti-forgery value every form carries
  std::vector<AllowlistView> allowlist;
  std::vector<UserView> users;
  std::vector<db::SettingRow> settings;
};

// Each form also carries the anti-forgery value of the admin page (`csrf_token`).
struct AllowlistForm {
  std::string entry;
  std::optional<std::string> csrf_token;
  static constexpr auto form_fields = std::tuple{http::form_field("entry", &AllowlistForm::entry),
                                                 http::form_field("csrf_token", &AllowlistForm::csrf_token)};
};
struct DisableUserForm {
  std::int64_t user_id = 0;
  std::optional<std::string> csrf_token;
  static constexpr auto form_fields = std::tuple{http::form_field("user_id", &DisableUserForm::user_id),
                                                 http::form_field("csrf_token", &DisableUserForm::csrf_token)};
};
struct SettingForm {
  std::string key;
  std::optional<std::string> value;  // absent: the empty text
  std::optional<std::string> csrf_token;
  static constexpr auto form_fields = std::tuple{http::form_field("key", &SettingForm::key),
                                                 http::form_field("value", &SettingForm::value),
                                                 http::form_field("csrf_token", &SettingForm::csrf_token)};
};

// The form of both allowlist actions, or the framework's rejection.
std::expected<AllowlistForm, http::Response> extract_allowlist_form(const http::Request& request);

// GET /admin and the POSTs of its forms.
void add_routes(http::Router& router, std::shared_ptr<const AppState> state);

// The display name, else the e-mail, else the Ostrum user id.
std::string signed_in_name(const db::UserRow& user);

// The signed-in, active administrator, or the response that refuses the request
// (403 page) or reports a store failure (500 page).
std::expected<db::UserRow, http::Response> require_admin(const AppState& state, const http::Request& request);

// require_admin, then the form's anti-forgery value: a missing, empty or wrong one
// gets the 403 page and nothing may change.
std::expected<db::UserRow, http::Response> require_admin_form(const AppState& state, const http::Request& request,
                                                              const std::optional<std::string>& csrf_token);

http::Response admin_dashboard(const AppState& state, const http::Request& request);
http::Response render_admin_page(const AdminPage& page);

http::Response admin_allowlist_add(const AppState& state, const http::Request& request, const AllowlistForm& form);
http::Response admin_allowlist_remove(const AppState& state, const http::Request& request, const AllowlistForm& form);
http::Response admin_disable_user(const AppState& state, const http::Request& request, const DisableUserForm& form);
http::Response admin_set_setting(const AppState& state, const http::Request& request, const SettingForm& form);

}  // namespace quorlan_mcp::web::admin
