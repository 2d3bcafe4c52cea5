/*
 * Builds the two OAuth discovery documents as compact JSON from the public base URL. Each endpoint
 * URL comes from join_url, so a base written with or without a trailing slash yields the same
 * links.
 */
#include "web/oauth_as/metadata.hpp"

#include "common/json/value.hpp"

namespace quorlan_mcp::web::oauth_as {

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

http::Response authorization_server_metadata(const AppState& state) {
  const std::string& base = state.public_base_url;
  json::Value doc = json::Value::object();
  // The issuer and resource are the base as configured, not joined, so a trailing slash there is
  // kept.
  doc["issuer"] = base;
  doc["authorization_endpoint"] = join_url(base, "authorize");
  doc["token_endpoint"] = join_url(base, "token");
  doc["registration_endpoint"] = join_url(base, "register");
  doc["response_types_supported"] = json::Value::array({"code"});
  doc["grant_types_supported"] = json::Value::array({"authorization_code", "refresh_token"});
  doc["code_challenge_methods_supported"] = json::Value::array({"S256"});
  doc["token_endpoint_auth_methods_supported"] = json::Value::array({"none", "client_secret_basic"});
  doc["scopes_supported"] = json::Value::array({"offline_access"});
  return http::Response::json(200, json::to_compact(doc));
}

http::Response protected_resource_metadata(const AppState& state) {
  const std::string& base = state.public_base_url;
  json::Value doc = json::Value::object();
  doc["resource"] = base;
  doc["authorization_servers"] = json::Value::array({base});
  doc["bearer_methods_supported"] = json::Value::array({"header"});
  doc["scopes_supported"] = json::Value::array({"offline_access"});
  return http::Response::json(200, json::to_compact(doc));
}

}  // namespace quorlan_mcp::web::oauth_as
