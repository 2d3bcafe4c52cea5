#pragma once
// The sign-in page and the start of an Ostrum sign-in, and the rule for where a
// finished sign-in may send the browser.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/app_state.hpp"
#include "web/http/extract.hpp"
#include "web/http/response.hpp"
#include "web/http/router.hpp"

namespace quorlan_mcp::web::signin {

struct LoginStartQuery {
  std::optional<std::string> return_to;
  static constexpr auto form_fields = std::tuple{http::form_field("return_to", &LoginStartQuery::return_to)};
};

// GET /login and GET /login/start.
void add_routes(http::Router& router, std::shared_ptr<const AppState> state);

// GET /login.
http::Response login_page();
// GET /login/start: a pending session cookie and a redirect to Ostrum.
http::Response login_start(const AppState& state, const LoginStartQuery& query);

// A local path: starts with "/", no backslash, no control character, and either "/"
// alone or neither "//" at the start nor "://" anywhere.
bool is_safe_return_to(std::string_view target);
// Where a sign-in without a safe return target ends.
std::string_view default_login_target();

}  // namespace quorlan_mcp::web::signin
