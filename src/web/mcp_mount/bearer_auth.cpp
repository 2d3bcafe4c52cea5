/*
 * Guards /mcp by checking the bearer token in Authorization against the store on every request.
 * The header is parsed first, then the hashed token and its user are read in one lookup, and only
 * an active user passes. Any refusal is a 401 with a challenge pointing to the protected-resource
 * metadata. A store failure gives the out-of-memory answer or a plain 500. On success the
 * Principal is attached to the request's extensions for the endpoint to read.
 */
#include "web/mcp_mount/bearer_auth.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "db/store.hpp"
#include "web/http/headers.hpp"
#include "web/oauth_as/metadata.hpp"
#include "web/responses.hpp"

namespace quorlan_mcp::web::mcp_mount {
namespace {

// The log target keeps its established name, which filters in use refer to.
constexpr const char* kTarget = "quorlan_mcp::web::auth_mw";

bool visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Tab or 0x20 to 0x7E only: a single control or non-ASCII byte refuses the whole header.
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // A text of blanks only gives an empty view; "  ab\t" gives "ab".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

http::Response lookup_failed(const common::Error& error) {
  log_failure(kTarget, "access-token lookup failed", error);
  // A store out of memory gets its own answer before the plain 500.
  if (auto busy = out_of_memory_answer(error)) return std::move(*busy);
  return http::Response::empty(500);
}

}  // namespace

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const std::string_view value = *authorization;
  if (!visible_ascii_or_tab(value)) return std::nullopt;
  // Only these two spellings pass, so "BEARER x" is refused. The 7 skipped chars are the prefix
  // with its space, and "Bearer  x" still yields "x" after trimming.
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return std::nullopt;
  const std::string_view token = trim_blanks(value.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

http::Response unauthorized(std::string_view public_base_url, std::string_view reason) {
  const std::string metadata = oauth_as::join_url(public_base_url, ".well-known/oauth-protected-resource");
  std::string challenge = "Bearer resource_metadata=\"" + metadata +
                          "\", scope=\"offline_access\", error=\"invalid_token\"";
  QN_DEBUG(kTarget, "rejecting unauthenticated /mcp request", {"error", std::string(reason)});
  // The base URL goes into the challenge as it is, so a value a header cannot carry gives 500
  // instead of 401.
  if (!http::is_valid_header_value(challenge)) return http::Response::text(500, "failed to parse header value");
  auto response = http::Response::text(401, "Unauthorized");
  response.headers.set("WWW-Authenticate", std::move(challenge));
  return response;
}

std::optional<http::Response> require_bearer(const AppState& state, http::Request& request) {
  const auto token = bearer_token(request.headers.get("Authorization"));
  if (!token) return unauthorized(state.public_base_url, kMalformed);

  // The token and its user in one read: the store decides on every request, so a
  // revoked token or a disabled user is refused at the next one.
  auto found = db::get_valid_access_token_with_user(state.pool, db::hash_token(*token), db::now_unix());
  if (!found) return lookup_failed(found.error());
  // The lookup worked but found no live row, so the token is unknown, expired or revoked.
  if (!*found) return unauthorized(state.public_base_url, kInvalidToken);
  const auto& user = (*found)->user;
  // A missing user, or any status other than "active", is refused with the same reason as a bad
  // token.
  if (!user || user->status != "active") return unauthorized(state.public_base_url, kInvalidToken);

  db::AccessTokenRow& access = (*found)->token;
  // The client id and scope are moved out of the row, which is not read again.
  Principal principal{access.user_id, std::move(access.client_id), std::move(access.scope), {}};
  // The tool call's tracker client starts from the user's Ostrum tokens read here.
  if (auto& ostrum = (*found)->ostrum_token) principal.credentials = std::move(*ostrum);
  request.extensions.insert(std::move(principal));
  return std::nullopt;
}

}  // namespace quorlan_mcp::web::mcp_mount
