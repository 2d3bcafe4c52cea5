/*
 * Handles dynamic client registration. The caller's address is charged against the rate limiter
 * first, then the JSON body is extracted and the redirect URIs and client name are checked against
 * their limits. A random client id is drawn, and the URIs are stored as one compact JSON array.
 * The answer is a 201 echoing the public client. Because the limiter is charged before the body is
 * read, malformed and refused requests also use up the address's allowance.
 */
#include "web/oauth_as/registration.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/url.hpp"
#include "db/secrets.hpp"
#include "db/store.hpp"
#include "web/http/extract.hpp"
#include "web/responses.hpp"

namespace quorlan_mcp::web::oauth_as {
namespace {

// The hosted assistant's two callbacks, compared whole.
constexpr std::array<std::string_view, 2> kHostedCallbackUris = {
    "https://claude.ai/api/mcp/auth_callback",
    "https://claude.com/api/mcp/auth_callback",
};

// Neither member is marked required; an empty or absent redirect list is caught by
// refused_redirect_uris rather than by the JSON reader.
struct RegisterRequest {
  std::vector<std::string> redirect_uris;
  std::optional<std::string> client_name;

  static constexpr std::string_view json_name = "RegisterRequest";
  static constexpr auto json_members = std::tuple{
      json::member("redirect_uris", &RegisterRequest::redirect_uris),
      json::member("client_name", &RegisterRequest::client_name),
  };
};

// The first reason to refuse the redirect URIs, or nothing.
std::optional<http::Response> refused_redirect_uris(const std::vector<std::string>& uris) {
  // Checks run in order: none at all, then too many, then each URI's length before its allowlist
  // match. The first failing URI decides the message, and later ones are not examined.
  if (uris.empty()) return oauth_error("invalid_redirect_uri", "at least one redirect_uri is required");
  if (uris.size() > kMaxRedirectUris)
    return oauth_error("invalid_redirect_uri",
                       "too many redirect_uris: at most " + std::to_string(kMaxRedirectUris) + " are allowed");
  for (const auto& uri : uris) {
    if (uri.size() > kMaxRedirectUriBytes)
      return oauth_error("invalid_redirect_uri",
                         "redirect_uri is too long: at most " + std::to_string(kMaxRedirectUriBytes) + " bytes");
    if (!is_allowed_redirect_uri(uri))
      return oauth_error("invalid_redirect_uri", "redirect_uri is not an allowed callback (Claude callback or loopback)");
  }
  return std::nullopt;
}

// The Retry-After value is the limiter's wait in whole seconds, sent as a decimal string.
http::Response too_many_registrations(std::chrono::seconds retry_after) {
  json::Value body = json::Value::object();
  body["error"] = "too_many_requests";
  body["error_description"] = "too many client registrations from this address; try again later";
  http::Response response = http::Response::json(429, json::to_compact(body));
  response.headers.add("Retry-After", std::to_string(retry_after.count()));
  return response;
}

}  // namespace

bool is_allowed_redirect_uri(std::string_view uri) {
  for (auto hosted : kHostedCallbackUris)
    if (uri == hosted) return true;
  const auto parsed = url::parse(uri);
  if (!parsed || parsed->scheme != "http" || !parsed->host) return false;
  const std::string& host = *parsed->host;
  // The host is compared as the parser gives it, so the IPv6 loopback must carry its brackets
  // here.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

http::Response register_client(const AppState& state, RateLimiter& registrations, const http::Request& request) {
  if (const auto verdict = registrations.take(address_key(request.peer_address())); !verdict.allowed)
    return too_many_registrations(verdict.retry_after);

  auto body = http::extract_json<RegisterRequest>(request);
  if (!body) return std::move(body.error());
  const RegisterRequest& req = *body;

  if (auto refused = refused_redirect_uris(req.redirect_uris)) return std::move(*refused);
  if (req.client_name && req.client_name->size() > kMaxClientNameBytes)
    return oauth_error("invalid_client_metadata",
                       "client_name is too long: at most " + std::to_string(kMaxClientNameBytes) + " bytes");

  // Only an id is issued, no secret; the answer's token_endpoint_auth_method of "none" reflects
  // this.
  auto client_id = db::random_token();
  if (!client_id) return internal_error("registering client", client_id.error());

  json::Value uris = json::Value::array();
  for (const auto& uri : req.redirect_uris) uris.push_back(uri);
  // The URIs are stored in the order they were sent, as one compact JSON text.
  const std::string uris_json = json::to_compact(uris);

  std::optional<std::string_view> name;
  if (req.client_name) name = *req.client_name;
  // A storage failure gives an internal error, and the drawn client id is never returned to the
  // caller.
  if (auto stored = db::insert_oauth_client(state.pool, *client_id, uris_json, name); !stored)
    return internal_error("registering client", stored.error());

  json::Value answer = json::Value::object();
  answer["client_id"] = *client_id;
  answer["redirect_uris"] = uris;
  // An absent client_name is echoed as JSON null rather than left out.
  answer["client_name"] = req.client_name ? json::Value(*req.client_name) : json::Value(nullptr);
  answer["token_endpoint_auth_method"] = "none";
  // These are the two grant types the token endpoint accepts.
  answer["grant_types"] = json::Value::array({"authorization_code", "refresh_token"});
  answer["response_types"] = json::Value::array({"code"});
  return http::Response::json(201, json::to_compact(answer));
}

}  // namespace quorlan_mcp::web::oauth_as
