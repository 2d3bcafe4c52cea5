// POST /token: the authorization-code grant with PKCE and the refresh-token grant
// with rotation; both end in a new access and refresh token pair.
#include <optional>
#include <string>
#include <utility>

#include "common/json/value.hpp"
#include "db/store.hpp"
#include "web/oauth_as/endpoints.hpp"
#include "web/oauth_as/resource_indicator.hpp"
#include "web/optional_view.hpp"
#include "web/responses.hpp"

namespace quorlan_mcp::web::oauth_as {

namespace {

constexpr std::string_view kRefreshRefused = "refresh token is invalid, expired, or revoked";

// A token for another service is refused before a code is used or a refresh token
// rotated.
std::optional<http::Response> refuse_foreign_resource(const AppState& state, const TokenRequest& request) {
  if (names_only_this_service(request.resource, state.public_base_url)) return std::nullopt;
  return oauth_error(kInvalidTarget, kForeignResourceText);
}

http::Response exchange_code(const AppState& state, const TokenRequest& request) {
  if (!request.code || !request.client_id || !request.code_verifier || !request.redirect_uri)
    return oauth_error("invalid_request", "code, client_id, code_verifier, and redirect_uri are required");
  if (auto refused = refuse_foreign_resource(state, request)) return std::move(*refused);

  const std::string code_hash = db::hash_token(*request.code);
  const std::int64_t now = db::now_unix();

  auto row = db::get_authorization_code(state.pool, code_hash);
  if (!row) return internal_error("loading authorization code", row.error());
  if (!*row) return oauth_error("invalid_grant", "authorization code not found");
  const db::AuthorizationCodeRow& code = **row;

  if (code.client_id != *request.client_id)
    return oauth_error("invalid_grant", "authorization code was issued to a different client");
  if (code.redirect_uri != *request.redirect_uri)
    return oauth_error("invalid_grant", "redirect_uri does not match the authorization request");
  if (!code.code_challenge || !verify_pkce_s256(*request.code_verifier, *code.code_challenge))
    return oauth_error("invalid_grant", "PKCE verification failed");

  return issue_token_pair(state, *request.client_id, code.user_id, code.scope,
                          SpentGrant{SpentGrant::Kind::AuthorizationCode, code_hash, now});
}

http::Response refresh(const AppState& state, const TokenRequest& request) {
  if (!request.refresh_token || !request.client_id)
    return oauth_error("invalid_request", "refresh_token and client_id are required");
  if (auto refused = refuse_foreign_resource(state, request)) return std::move(*refused);

  const std::string token_hash = db::hash_token(*request.refresh_token);
  const std::int64_t now = db::now_unix();

  auto row = db::get_valid_refresh_token(state.pool, token_hash, now);
  if (!row) return internal_error("loading refresh token", row.error());
  if (!*row) return oauth_error("invalid_grant", kRefreshRefused);
  if ((*row)->client_id != *request.client_id)
    return oauth_error("invalid_grant", "refresh token was issued to a different client");

  // The presented token is revoked together with storing its successors.
  return issue_token_pair(state, *request.client_id, (*row)->user_id, std::nullopt,
                          SpentGrant{SpentGrant::Kind::RefreshToken, token_hash, now});
}

// The handler's log context of a failed step of spending the grant and storing the pair.
std::string_view issue_context(SpentGrant::Kind kind, db::IssueError::Step step) {
  using Step = db::IssueError::Step;
  switch (step) {
    case Step::Begin:
    case Step::Spend:
    case Step::CheckUser:
      return kind == SpentGrant::Kind::AuthorizationCode ? "consuming authorization code"
                                                         : "revoking rotated refresh token";
    case Step::InsertAccess:
      return "storing access token";
    case Step::InsertRefresh:
    case Step::Commit:
      break;
  }
  return "storing refresh token";
}

// Spends the grant and stores the pair in one transaction; the answer when that did
// not happen. Of two exchanges of one code, or rotations of one refresh token, racing
// past the lookup, only the one that spent it issues a new pair.
std::optional<http::Response> store_pair(const AppState& state, const SpentGrant& grant,
                                         const db::NewTokenPair& pair) {
  const bool is_code = grant.kind == SpentGrant::Kind::AuthorizationCode;
  auto issued = is_code ? db::redeem_authorization_code(state.pool, grant.hash, grant.now, pair)
                        : db::rotate_refresh_token(state.pool, grant.hash, pair);
  if (!issued) return internal_error(issue_context(grant.kind, issued.error().step), issued.error().error);
  if (*issued == db::Issued::Stored) return std::nullopt;
  // The refresh tokens of a user who is not active count as revoked.
  if (!is_code) return oauth_error("invalid_grant", kRefreshRefused);
  return oauth_error("invalid_grant", *issued == db::Issued::Spent
                                          ? "authorization code is expired or already used"
                                          : "authorization code was issued to a user who is not active");
}

}  // namespace

http::Response token(const AppState& state, const TokenRequest& request) {
  if (!request.grant_type) return oauth_error("invalid_request", "missing grant_type");
  if (*request.grant_type == "authorization_code") return exchange_code(state, request);
  if (*request.grant_type == "refresh_token") return refresh(state, request);
  return oauth_error("unsupported_grant_type", "unsupported grant_type: " + *request.grant_type);
}

http::Response issue_token_pair(const AppState& state, std::string_view client_id, std::int64_t user_id,
                                const std::optional<std::string>& scope, const SpentGrant& grant) {
  const std::int64_t now = db::now_unix();
  auto access_token = db::random_token();
  if (!access_token) return internal_error("storing access token", access_token.error());
  auto refresh_token = db::random_token();
  if (!refresh_token) return internal_error("storing refresh token", refresh_token.error());

  const std::string access_hash = db::hash_token(*access_token);
  const std::string refresh_hash = db::hash_token(*refresh_token);
  if (auto refused = store_pair(state, grant,
                                db::NewTokenPair{.access_hash = access_hash,
                                                 .refresh_hash = refresh_hash,
                                                 .client_id = client_id,
                                                 .user_id = user_id,
                                                 .scope = optional_view(scope),
                                                 .access_expires_at = now + ACCESS_TOKEN_TTL,
                                                 .refresh_expires_at = now + REFRESH_TOKEN_TTL}))
    return std::move(*refused);

  json::Value body = json::Value::object();
  body["access_token"] = *access_token;
  body["token_type"] = "Bearer";
  body["expires_in"] = ACCESS_TOKEN_TTL;
  body["refresh_token"] = *refresh_token;
  // Without a scope the member is left out: clients read it as an optional string.
  if (scope) body["scope"] = *scope;
  return http::Response::json(200, json::to_compact(body));
}

}  // namespace quorlan_mcp::web::oauth_as
