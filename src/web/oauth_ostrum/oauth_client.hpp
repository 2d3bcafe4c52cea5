#pragma once
// The service as an OAuth 2.0 client of Ostrum: endpoint URLs from the configuration,
// the authorization request with state and PKCE (S256), the authorization-code and
// refresh-token grants, the token set both grants produce, and the refresh of a
// user's stored tokens. Nothing is cached: the settings are derived from OstrumConfig
// on every use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/task.hpp"
#include "db/rows.hpp"
#include "web/app_state.hpp"

namespace quorlan_mcp::web::oauth_ostrum {

class OstrumHttp;

// The outcome of either grant; the store seals and keeps it as it is.
using OstrumTokenSet = db::OstrumTokenSet;

// The base without its trailing "/", one "/", and the path without its leading "/".
std::string join_ostrum_url(std::string_view base, std::string_view path);

// The client settings; the URLs are in their parsed, serialised form.
struct OstrumClientSettings {
  std::string client_id;
  std::string auth_url;
  std::string token_url;
  std::string redirect_uri;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
};

// Errors, for the first URL that does not parse (the parser's text as the cause):
// "invalid Ostrum auth URL", "invalid Ostrum token URL", "invalid Ostrum redirect URL".
common::Result<OstrumClientSettings> ostrum_oauth_client(const OstrumConfig& config);

// The authorization request of one sign-in. The caller keeps state and verifier in
// the browser session.
struct OstrumAuthorizeRequest {
  std::string url;
  std::string state;          // 16 random bytes, base64url (22 characters)
  std::string pkce_verifier;  // 32 random bytes, base64url (43 characters)
};

common::Result<OstrumAuthorizeRequest> ostrum_authorize_url(const OstrumConfig& config);

// The S256 code challenge of a verifier: base64url of the SHA-256 of its text.
std::string pkce_s256_challenge(std::string_view verifier);

// A successful token answer (RFC 6749 section 5.1); unknown members are ignored.
struct OstrumTokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> refresh_token;
  std::optional<std::string> scope;

  static constexpr std::string_view json_name = "StandardTokenResponse";
  static constexpr auto json_members = std::tuple{
      json::member("access_token", &OstrumTokenResponse::access_token, json::required),
      json::member("token_type", &OstrumTokenResponse::token_type, json::required),
      json::member("expires_in", &OstrumTokenResponse::expires_in),
      json::member("refresh_token", &OstrumTokenResponse::refresh_token),
      json::member("scope", &OstrumTokenResponse::scope),
  };
};

// The set of an answer that arrived at `now` (unix seconds): expires_at = now +
// expires_in when the answer has one.
OstrumTokenSet token_set_from_response(const OstrumTokenResponse& response, std::int64_t now);

// Both grants are Tasks on the caller's event loop; their arguments must outlive the
// call (await it in the expression that makes it).

// Exchanges the code of the Ostrum callback, with the verifier of the browser
// session. Errors: those of ostrum_oauth_client, unchanged, or
// "Ostrum authorization-code exchange failed: {}".
common::Task<common::Result<OstrumTokenSet>> exchange_ostrum_code(const OstrumConfig& config, const OstrumHttp& http,
                                                                  std::string_view code,
                                                                  std::string_view pkce_verifier);

// The refresh-token grant; the set exactly as the answer gives it (no refresh token
// when the answer has none). Errors: those of ostrum_oauth_client, unchanged, or
// "Ostrum token refresh failed: {}".
common::Task<common::Result<OstrumTokenSet>> ostrum_refresh_grant(const OstrumConfig& config, const OstrumHttp& http,
                                                                  std::string_view refresh_token);

// The errors of a failed token request; `description` is part of the message. An
// answer over OstrumHttp's size limit is "Request failed", with the limit as its cause.
common::Error ostrum_exchange_error(std::string_view description);
common::Error ostrum_refresh_error(std::string_view description);

// Refreshes the user's stored Ostrum tokens and stores the new set sealed (keeping
// the old refresh token when Ostrum sends none); returns the new access token.
// Errors: "fetching ostrum token", "no stored Ostrum token for user",
// "stored Ostrum token has no refresh token to refresh with", the texts of
// open_secret, "stored refresh token is not valid UTF-8", those of
// ostrum_refresh_grant, "upserting ostrum token" and the sealing error.
common::Task<common::Result<std::string>> refresh_ostrum_token(const AppState& state, std::int64_t user_id,
                                                               boost::asio::any_io_executor blocking);

}  // namespace quorlan_mcp::web::oauth_ostrum
