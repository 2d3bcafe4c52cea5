#pragma once
// The service's own OAuth authorization server for MCP clients: the authorization
// endpoint with its consent page, the token endpoint, and the end of the Ostrum
// sign-in (the callback), which signs the browser in.
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/task.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "web/app_state.hpp"
#include "web/http/extract.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"
#include "web/http/router.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web::oauth_as {

inline constexpr std::int64_t AUTH_CODE_TTL = 600;
inline constexpr std::int64_t ACCESS_TOKEN_TTL = 3600;
inline constexpr std::int64_t REFRESH_TOKEN_TTL = 2592000;

// GET /authorize, POST /token and GET /oauth/ostrum/callback.
void add_routes(http::Router& router, std::shared_ptr<const AppState> state);

// ---- GET /authorize ----

struct AuthorizeRequest {
  std::optional<std::string> response_type;
  std::optional<std::string> client_id;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> code_challenge;
  std::optional<std::string> code_challenge_method;
  std::optional<std::string> state;
  std::optional<std::string> scope;
  std::optional<std::string> consent;
  std::optional<std::string> csrf_token;  // the consent form's anti-forgery value
  std::vector<std::string> resource;      // each must name this service

  static constexpr auto form_fields = std::tuple{
      http::form_field("response_type", &AuthorizeRequest::response_type),
      http::form_field("client_id", &AuthorizeRequest::client_id),
      http::form_field("redirect_uri", &AuthorizeRequest::redirect_uri),
      http::form_field("code_challenge", &AuthorizeRequest::code_challenge),
      http::form_field("code_challenge_method", &AuthorizeRequest::code_challenge_method),
      http::form_field("state", &AuthorizeRequest::state),
      http::form_field("scope", &AuthorizeRequest::scope),
      http::form_field("consent", &AuthorizeRequest::consent),
      http::form_field("csrf_token", &AuthorizeRequest::csrf_token),
      http::form_field("resource", &AuthorizeRequest::resource),
  };
};

// `raw_query` is the query exactly as received, absent without "?".
http::Response authorize(const AppState& state, const http::Request& request,
                         const std::optional<std::string>& raw_query, const AuthorizeRequest& query);

// The verified session of a cookie; nothing for no cookie or one that fails.
std::optional<signin::BrowserSession> session_from_cookie(const std::optional<std::string>& cookie,
                                                        const Key32& session_key);
// "/authorize?" and the raw query; nothing without a query.
std::optional<std::string> authorize_return_to(const std::optional<std::string>& raw_query);

using HiddenFields = std::vector<std::pair<std::string, std::string>>;
// Adds the field when it has a value.
void hidden_input(HiddenFields& fields, std::string_view name, const std::optional<std::string>& value);
// The consent page; its form repeats the request's fields, then carries `form_guard`.
http::Response render_consent_page(const db::OAuthClientRow& client, const AuthorizeRequest& request,
                                   const std::string& form_guard);

// ---- POST /token ----

struct TokenRequest {
  std::optional<std::string> grant_type;
  std::optional<std::string> code;
  std::optional<std::string> redirect_uri;
  std::optional<std::string> client_id;
  std::optional<std::string> code_verifier;
  std::optional<std::string> refresh_token;
  std::vector<std::string> resource;  // each must name this service

  static constexpr auto form_fields = std::tuple{
      http::form_field("grant_type", &TokenRequest::grant_type),
      http::form_field("code", &TokenRequest::code),
      http::form_field("redirect_uri", &TokenRequest::redirect_uri),
      http::form_field("client_id", &TokenRequest::client_id),
      http::form_field("code_verifier", &TokenRequest::code_verifier),
      http::form_field("refresh_token", &TokenRequest::refresh_token),
      http::form_field("resource", &TokenRequest::resource),
  };
};

http::Response token(const AppState& state, const TokenRequest& request);

// What a new pair spends: an authorization code, marked used if it is unused and
// unexpired at `now`, or the refresh token it rotates.
struct SpentGrant {
  enum class Kind { AuthorizationCode, RefreshToken };
  Kind kind;
  std::string hash;
  std::int64_t now = 0;  // a code's expiry is judged at this second
};
// Spends the grant and stores a new access and refresh token (hashes only) in one
// transaction that also checks the user is active, and answers the token response.
// A grant spent already (a concurrent exchange or rotation won) or a user who is not
// active stores nothing and answers invalid_grant.
http::Response issue_token_pair(const AppState& state, std::string_view client_id, std::int64_t user_id,
                                const std::optional<std::string>& scope, const SpentGrant& grant);
// True when the challenge is the unpadded base64url SHA-256 of the verifier.
bool verify_pkce_s256(std::string_view code_verifier, std::string_view code_challenge);

// ---- GET /oauth/ostrum/callback ----

struct OstrumCallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;

  static constexpr auto form_fields = std::tuple{
      http::form_field("code", &OstrumCallbackQuery::code),
      http::form_field("state", &OstrumCallbackQuery::state),
      http::form_field("error", &OstrumCallbackQuery::error),
  };
};

struct OstrumIdentity {
  std::string id;
  std::string login;  // the login, else the e-mail, else the id
  std::optional<std::string> email;
  std::optional<std::string> name;
};

// The callback's answer. Waits on Ostrum on the caller's event loop; the store is used
// on `blocking`.
common::Task<http::Response> ostrum_callback(const AppState& state, const OstrumCallbackQuery& query,
                                             const http::Request& request, boost::asio::any_io_executor blocking);
common::Task<http::Response> process_ostrum_callback(const AppState& state, const OstrumCallbackQuery& query,
                                                     const http::Request& request,
                                                     boost::asio::any_io_executor blocking);

// Ostrum's users/me URL with the fields the sign-in reads.
std::string ostrum_identity_url(std::string_view issuer);
// Reads the identity JSON; errors come under "parsing Ostrum identity JSON".
common::Result<OstrumIdentity> parse_ostrum_identity(std::string_view body);
// GETs the identity with the Ostrum access token.
common::Task<common::Result<OstrumIdentity>> fetch_ostrum_identity(const AppState& state,
                                                                   std::string_view access_token);
// The allowlist test of a sign-in: the login first, then the e-mail.
common::Result<bool> is_identity_allowlisted(const db::Pool& pool, const OstrumIdentity& identity);
// True when the configured administrator login equals the identity's login.
bool is_admin_identity(const OstrumConfig& config, const OstrumIdentity& identity);

}  // namespace quorlan_mcp::web::oauth_as
