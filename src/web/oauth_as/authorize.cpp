// GET /authorize: checks the client and its redirect URI, sends a browser that is not
// signed in as an active user through the Ostrum sign-in, shows the consent page, and
// on consent issues a single-use authorization code.
#include <array>
#include <string>

#include "common/json/value.hpp"
#include "db/store.hpp"
#include "web/form_guard.hpp"
#include "web/oauth_as/endpoints.hpp"
#include "web/oauth_as/registration.hpp"
#include "web/oauth_as/resource_indicator.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"
#include "web/optional_view.hpp"
#include "web/responses.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web::oauth_as {

namespace {

// True when the client registered exactly this URI and it is still an allowed one.
bool is_registered_redirect_uri(const db::OAuthClientRow& client, std::string_view redirect_uri) {
  auto uris = json::parse(client.redirect_uris);
  if (!uris || !uris->is_array()) return false;
  for (const json::Value& uri : *uris)
    if (!uri.is_string()) return false;
  for (const json::Value& uri : *uris)
    if (uri.get_ref<const std::string&>() == redirect_uri) return is_allowed_redirect_uri(redirect_uri);
  return false;
}

// Starts an Ostrum sign-in that comes back to this very request.
http::Response sign_in_detour(const AppState& state, const std::optional<std::string>& raw_query) {
  auto ostrum = oauth_ostrum::ostrum_authorize_url(state.ostrum);
  if (!ostrum) return internal_error("building Ostrum authorize URL", ostrum.error());
  signin::BrowserSession pending;
  pending.ostrum_state = ostrum->state;
  pending.pkce_verifier = ostrum->pkce_verifier;
  pending.return_to = authorize_return_to(raw_query);
  auto token = signin::sign_session(pending, state.session_key);
  if (!token) return internal_error("sealing session", token.error());
  return signin::redirect_with_cookie(ostrum->url, *token);
}

http::Response issue_code(const AppState& state, const AuthorizeRequest& request, std::int64_t user_id) {
  auto code = db::random_token();
  if (!code) return internal_error("issuing authorization code", code.error());
  const std::int64_t expires_at = db::now_unix() + AUTH_CODE_TTL;
  if (auto stored = db::insert_authorization_code(state.pool, db::hash_token(*code), *request.client_id, user_id,
                                                  *request.redirect_uri, optional_view(request.code_challenge),
                                                  optional_view(request.scope), expires_at);
      !stored)
    return internal_error("issuing authorization code", stored.error());

  std::array<QuerySlot, 2> pairs{QuerySlot{{"code", *code}}, std::nullopt};
  if (request.state) pairs[1] = QuerySlot{{"state", *request.state}};
  return signin::redirect_with_cookie(append_query_params(*request.redirect_uri, pairs), std::nullopt);
}

}  // namespace

std::optional<signin::BrowserSession> session_from_cookie(const std::optional<std::string>& cookie,
                                                        const Key32& session_key) {
  if (!cookie) return std::nullopt;
  auto session = signin::verify_session(*cookie, session_key);
  if (!session) return std::nullopt;
  return std::move(*session);
}

std::optional<std::string> authorize_return_to(const std::optional<std::string>& raw_query) {
  if (!raw_query) return std::nullopt;
  return "/authorize?" + *raw_query;
}

http::Response authorize(const AppState& state, const http::Request& request,
                         const std::optional<std::string>& raw_query, const AuthorizeRequest& query) {
  if (!query.client_id) return bad_request("missing client_id");
  if (!query.redirect_uri) return bad_request("missing redirect_uri");

  auto client = db::get_oauth_client(state.pool, *query.client_id);
  if (!client) return internal_error("loading client", client.error());
  if (!*client) return bad_request("unknown client_id");
  if (!is_registered_redirect_uri(**client, *query.redirect_uri))
    return bad_request("redirect_uri does not exactly match a registered, allowed callback");

  // From here on, errors go back to the client.
  const std::string& redirect_uri = *query.redirect_uri;
  if (query.response_type != "code") return redirect_with_error(redirect_uri, "unsupported_response_type", query.state);
  if (query.code_challenge_method != "S256") return redirect_with_error(redirect_uri, "invalid_request", query.state);
  if (!query.code_challenge) return redirect_with_error(redirect_uri, "invalid_request", query.state);
  if (!names_only_this_service(query.resource, state.public_base_url))
    return redirect_with_error(redirect_uri, kInvalidTarget, query.state);

  const auto cookie = signin::read_cookie(request.headers);
  const auto session = session_from_cookie(cookie, state.session_key);
  if (!session || !session->user_id) return sign_in_detour(state, raw_query);
  // A session whose user is gone or no longer active counts as none: the sign-in decides.
  auto user = db::get_user_by_id(state.pool, *session->user_id);
  if (!user) return internal_error("loading signed-in user", user.error());
  if (!*user || (*user)->status != "active") return sign_in_detour(state, raw_query);

  // A decision counts only from the form this browser was shown for this very request;
  // a crafted link gets the page instead.
  const std::string guard = consent_form_guard(
      state.session_key, *cookie,
      ConsentSubject{*query.client_id, redirect_uri, *query.code_challenge, optional_view(query.scope)});
  if (!query.consent || !form_guard_matches(guard, query.csrf_token))
    return render_consent_page(**client, query, guard);
  if (*query.consent != "granted") return redirect_with_error(redirect_uri, "access_denied", query.state);
  return issue_code(state, query, *session->user_id);
}

}  // namespace quorlan_mcp::web::oauth_as
