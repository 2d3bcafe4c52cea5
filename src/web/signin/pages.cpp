// GET /login and GET /login/start.
#include "web/signin/pages.hpp"

#include "web/oauth_ostrum/oauth_client.hpp"
#include "web/responses.hpp"
#include "web/signin/session.hpp"
#include "web/templates.hpp"

namespace quorlan_mcp::web::signin {

namespace {
constexpr std::string_view kLoginStartTarget = "/admin";
}  // namespace

void add_routes(http::Router& router, std::shared_ptr<const AppState> state) {
  router.get("/login", [](const http::Request&) { return login_page(); });
  router.get("/login/start", [state](const http::Request& request) {
    // A query that fails to parse returns the error answer that extract_query built.
    auto query = http::extract_query<LoginStartQuery>(request);
    if (!query) return std::move(query.error());
    return login_start(*state, *query);
  });
}

http::Response login_page() {
  json::Value data = json::Value::object();
  data["start_url"] = "/login/start?return_to=/admin";
  return render_html(Page{"login.html", "Sign in", std::move(data)}, 200);
}

http::Response login_start(const AppState& state, const LoginStartQuery& query) {
  // A missing or unsafe return_to falls back to /admin.
  const std::string target =
      query.return_to && is_safe_return_to(*query.return_to) ? *query.return_to : std::string(kLoginStartTarget);
  auto ostrum = oauth_ostrum::ostrum_authorize_url(state.ostrum);
  if (!ostrum) return html_internal_error("building Ostrum authorize URL", ostrum.error());
  // The pending session carries the Ostrum state and PKCE verifier for the callback to check and
  // use; it is sealed with the session key into the redirect's cookie.
  BrowserSession pending;
  pending.ostrum_state = ostrum->state;
  pending.pkce_verifier = ostrum->pkce_verifier;
  pending.return_to = target;
  auto token = sign_session(pending, state.session_key);
  if (!token) return html_internal_error("sealing session", token.error());
  return redirect_with_cookie(ostrum->url, *token);
}

bool is_safe_return_to(std::string_view target) {
  // Only local absolute paths: backslashes and control bytes are refused, since either could turn
  // the path into another host.
  if (target.empty() || target.front() != '/') return false;
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  if (target == "/") return true;
  return !target.starts_with("//") && target.find("://") == std::string_view::npos;
}

std::string_view default_login_target() { return "/healthz"; }

}  // namespace quorlan_mcp::web::signin
