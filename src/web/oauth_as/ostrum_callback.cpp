// GET /oauth/ostrum/callback: finishes an Ostrum sign-in. Checks the browser's
// pending session, exchanges the code, reads who signed in, admits only allowlisted
// people who are not disabled, stores the user and their sealed Ostrum tokens, and
// signs the browser in. The Ostrum calls are awaited on the event loop; the store is
// used on the blocking pool.
#include <optional>
#include <string>
#include <utility>

#include "common/call_on.hpp"
#include "db/store.hpp"
#include "web/oauth_as/endpoints.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"
#include "web/optional_view.hpp"
#include "web/responses.hpp"
#include "web/signin/pages.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web::oauth_as {

common::Result<bool> is_identity_allowlisted(const db::Pool& pool, const OstrumIdentity& identity) {
  auto listed = db::is_allowlisted(pool, identity.login);
  if (!listed) return listed;
  if (!*listed && identity.email) return db::is_allowlisted(pool, *identity.email);
  return listed;
}

bool is_admin_identity(const OstrumConfig& config, const OstrumIdentity& identity) {
  return config.admin_login && *config.admin_login == identity.login;
}

namespace {

// Whom a sign-in admits: the stored user, or the text of its refusal.
struct Admission {
  std::optional<db::UserRow> user;
  std::string_view refusal;
};

// The allowlist test and, for a person on it, the user stored; then, for an active
// user, their sealed tokens stored. A person not on the allowlist leaves nothing
// behind; a user who is not active gets the profile refreshed but no tokens stored.
// Blocking: on the blocking pool.
common::Result<Admission> admit(const AppState& state, const OstrumIdentity& identity,
                                const db::OstrumTokenSet& tokens) {
  auto listed = is_identity_allowlisted(state.pool, identity);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return Admission{std::nullopt, "Access denied: not on the allowlist"};
  auto user = db::upsert_user(state.pool, identity.id, optional_view(identity.email), optional_view(identity.name),
                              is_admin_identity(state.ostrum, identity));
  if (!user) return std::unexpected(std::move(user.error()));
  if (user->status != "active") return Admission{std::nullopt, "Access denied: this account is disabled"};
  if (auto stored = db::upsert_ostrum_token(state.pool, state.master_key, user->id, tokens); !stored)
    return std::unexpected(std::move(stored.error()));
  return Admission{std::move(*user), {}};
}

}  // namespace

common::Task<http::Response> process_ostrum_callback(const AppState& state, const OstrumCallbackQuery& query,
                                                     const http::Request& request,
                                                     boost::asio::any_io_executor blocking) {
  if (query.error) co_return bad_request("Ostrum login failed: " + *query.error);
  if (!query.code) co_return bad_request("missing code on Ostrum callback");
  if (!query.state) co_return bad_request("missing state on Ostrum callback");
  const auto cookie = signin::read_cookie(request.headers);
  if (!cookie) co_return bad_request("no browser session for Ostrum callback");
  auto session = signin::verify_session(*cookie, state.session_key);
  if (!session) co_return bad_request("invalid browser session");
  if (*query.state != session->ostrum_state) co_return bad_request("Ostrum callback state mismatch");

  auto tokens = co_await oauth_ostrum::exchange_ostrum_code(state.ostrum, *state.ostrum_http, *query.code,
                                                            session->pkce_verifier);
  if (!tokens) co_return internal_error("exchanging Ostrum code", tokens.error());

  auto identity = co_await fetch_ostrum_identity(state, tokens->access_token);
  if (!identity) co_return internal_error("fetching Ostrum identity", identity.error());

  auto admitted = co_await common::call_on(blocking, [&] { return admit(state, *identity, *tokens); });
  if (!admitted) co_return internal_error("completing Ostrum login", admitted.error());
  if (!admitted->user) co_return http::Response::text(403, std::string(admitted->refusal));
  const db::UserRow& user = *admitted->user;

  signin::BrowserSession signed_in = std::move(*session);
  const std::optional<std::string> return_to = std::exchange(signed_in.return_to, std::nullopt);
  signed_in.user_id = user.id;
  auto token = signin::sign_session(signed_in, state.session_key);
  if (!token) co_return internal_error("sealing session", token.error());

  const std::string target = return_to && signin::is_safe_return_to(*return_to)
                                 ? *return_to
                                 : std::string(signin::default_login_target());
  co_return signin::redirect_with_cookie(target, *token);
}

common::Task<http::Response> ostrum_callback(const AppState& state, const OstrumCallbackQuery& query,
                                             const http::Request& request, boost::asio::any_io_executor blocking) {
  co_return co_await process_ostrum_callback(state, query, request, std::move(blocking));
}

}  // namespace quorlan_mcp::web::oauth_as
