#include "web/user_client.hpp"

#include <utility>

#include "common/utf8.hpp"
#include "db/secrets.hpp"
#include "db/store.hpp"
#include "quorlan-client/client.hpp"
#include "web/oauth_ostrum.hpp"
#include "web/ostrum_http.hpp"

namespace quorlan_mcp::web {

namespace {

// Opens a sealed token and reads it as UTF-8 text; `not_text` when it is not.
common::Result<std::string> open_text(const AppState& state, const db::SealedSecret& sealed,
                                      std::string_view not_text) {
  auto bytes = db::open_secret(state.master_key, sealed);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) return common::fail(std::string(not_text));
  return text;
}

// The stored access token as it is, after another call's refresh.
common::Result<std::string> stored_access_token(const AppState& state, std::int64_t user_id) {
  auto row = db::get_ostrum_token(state.pool, user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return common::fail("no stored Ostrum token for user");
  return open_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
}

// The refresh of a call that leads: a refresh that ended between this call's read of
// the row and now has left a row that is not due any more, which is used as it is.
common::Result<std::string> refresh_unless_done(const AppState& state, std::int64_t user_id) {
  auto row = db::get_ostrum_token(state.pool, user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && !ostrum_token_due((*row)->expires_at, db::now_unix()))
    return open_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
  return oauth_ostrum::refresh_ostrum_token(state, user_id);
}

// A due token: refreshed once for all calls of the user that find it due meanwhile.
common::Result<std::string> refreshed_access_token(const AppState& state, std::int64_t user_id) {
  if (!state.refresh_flights) return oauth_ostrum::refresh_ostrum_token(state, user_id);
  return state.refresh_flights->run(
      user_id, [&] { return refresh_unless_done(state, user_id); },
      [&] { return stored_access_token(state, user_id); });
}

}  // namespace

bool ostrum_token_due(std::optional<std::int64_t> expires_at, std::int64_t now) {
  return expires_at.has_value() && now + OSTRUM_REFRESH_MARGIN >= *expires_at;
}

common::Result<std::shared_ptr<quorlan_client::Client>> user_tracker_client(const AppState& state,
                                                                           std::int64_t user_id) {
  auto row = db::get_ostrum_token(state.pool, user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return common::fail("no Ostrum token stored for user");

  std::string access_token;
  if (ostrum_token_due((*row)->expires_at, db::now_unix())) {
    auto refreshed = refreshed_access_token(state, user_id);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    access_token = std::move(*refreshed);
  } else {
    auto opened = open_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
    if (!opened) return std::unexpected(std::move(opened.error()));
    access_token = std::move(*opened);
  }
  quorlan_client::Client::Options options;
  options.connections = state.tracker_connections;
  return quorlan_client::Client::create(state.tracker_base_url, std::move(access_token), std::move(options));
}

server::ClientResolver user_client_resolver(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](const mcp::CallContext& context)
             -> mcp::McpResult<std::shared_ptr<const quorlan_client::Client>> {
    if (!context.auth)
      return std::unexpected(mcp::McpError::invalid_request("no authenticated principal on the request"));
    auto client = user_tracker_client(*state, context.auth->user_id);
    if (!client)
      return std::unexpected(mcp::McpError::internal("resolving user client: " + client.error().message()));
    return std::shared_ptr<const quorlan_client::Client>(std::move(*client));
  };
}

namespace oauth_ostrum {

common::Result<std::string> refresh_ostrum_token(const AppState& state, std::int64_t user_id) {
  auto row = db::get_ostrum_token(state.pool, user_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return common::fail("no stored Ostrum token for user");
  if (!(*row)->refresh_token_enc) return common::fail("stored Ostrum token has no refresh token to refresh with");

  auto refresh_token = open_text(state, *(*row)->refresh_token_enc, "stored refresh token is not valid UTF-8");
  if (!refresh_token) return std::unexpected(std::move(refresh_token.error()));
  if (!state.ostrum_http) return common::fail("no Ostrum HTTP client configured");

  auto set = ostrum_refresh_grant(state.ostrum, *state.ostrum_http, *refresh_token);
  if (!set) return std::unexpected(std::move(set.error()));
  // Ostrum may keep the refresh token; the one just used then stays stored.
  if (!set->refresh_token) set->refresh_token = std::move(*refresh_token);

  if (auto stored = db::upsert_ostrum_token(state.pool, state.master_key, user_id, *set); !stored)
    return std::unexpected(std::move(stored.error()));
  return std::move(set->access_token);
}

}  // namespace oauth_ostrum

}  // namespace quorlan_mcp::web
