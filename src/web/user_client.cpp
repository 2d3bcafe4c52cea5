/*
 * Builds a tracker client that calls on behalf of a signed-in user with that user's Ostrum access
 * token, refreshing the token when it is near expiry. user_tracker_client takes a token row from
 * the request's credentials or from the database, opens the sealed access token while it is fresh,
 * and otherwise goes through refreshed_access_token. When refresh_flights is set, that function
 * hands run a leader step, refresh_unless_done, and a follower step, stored_access_token.
 * refresh_ostrum_token does the refresh grant and stores the new token set. Database calls run on
 * the blocking executor, and user_client_resolver adapts all of this to the server's per-call
 * resolver.
 */
#include "web/user_client.hpp"

#include <utility>

#include "common/call_on.hpp"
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
  // Decryption uses the process master key; its error is passed on unchanged.
  auto bytes = db::open_secret(state.master_key, sealed);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The bytes are copied into text and checked as UTF-8; `not_text` lets each caller say which
  // token failed.
  std::string text(bytes->begin(), bytes->end());
  if (!common::is_valid_utf8(text)) return common::fail(std::string(not_text));
  return text;
}

using TokenRow = common::Result<std::optional<db::OstrumTokenRow>>;

// The user's stored token row, read on the blocking pool.
common::Task<TokenRow> read_token_row(const AppState& state, std::int64_t user_id,
                                      boost::asio::any_io_executor blocking) {
  // The result keeps a database failure (error) apart from a user with no stored token (an empty
  // optional).
  co_return co_await common::call_on(std::move(blocking),
                                     [&state, user_id] { return db::get_ostrum_token(state.pool, user_id); });
}

// The stored access token as it is, after another call's refresh.
common::Task<common::Result<std::string>> stored_access_token(const AppState& state, std::int64_t user_id,
                                                              boost::asio::any_io_executor blocking) {
  auto row = co_await read_token_row(state, user_id, std::move(blocking));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return common::fail("no stored Ostrum token for user");
  co_return open_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
}

// The refresh of a call that leads: a refresh that ended between this call's read of
// the row and now has left a row that is not due any more, which is used as it is.
common::Task<common::Result<std::string>> refresh_unless_done(const AppState& state, std::int64_t user_id,
                                                              boost::asio::any_io_executor blocking) {
  // The row is read again rather than taken from the caller, so a refresh that finished meanwhile
  // is seen.
  auto row = co_await read_token_row(state, user_id, blocking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A row without expiry is never due and is used as it is; a missing row goes on to
  // refresh_ostrum_token, which reports that no token is stored.
  if (*row && !ostrum_token_due((*row)->expires_at, db::now_unix()))
    co_return open_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
  co_return co_await refresh_ostrum_token(state, user_id, std::move(blocking));
}

// A due token: refreshed once for all calls of the user that find it due meanwhile.
common::Task<common::Result<std::string>> refreshed_access_token(const AppState& state, std::int64_t user_id,
                                                                 boost::asio::any_io_executor blocking) {
  // Without refresh_flights each call refreshes on its own, so concurrent calls for one user can
  // each send a refresh grant.
  if (!state.refresh_flights) co_return co_await refresh_ostrum_token(state, user_id, blocking);
  // Both lambdas capture by reference; they are used only inside this awaited call, while the
  // locals still live.
  co_return co_await state.refresh_flights->run(
      user_id, [&] { return refresh_unless_done(state, user_id, blocking); },
      [&] { return stored_access_token(state, user_id, blocking); });
}

// The arguments are the coroutine's own: neither the call's context nor the resolver
// has to outlive the call.
common::Task<mcp::McpResult<std::shared_ptr<const quorlan_client::Client>>> resolve_user_client(
    std::shared_ptr<const AppState> state, boost::asio::any_io_executor blocking,
    std::shared_ptr<const mcp::AuthInfo> auth) {
  if (!auth) co_return std::unexpected(mcp::McpError::invalid_request("no authenticated principal on the request"));
  std::optional<db::OstrumTokenRow> stored;
  // The pointer form of any_cast gives null when the credentials hold another type or nothing, and
  // the row is then read from the database.
  if (const auto* row = std::any_cast<db::OstrumTokenRow>(&auth->credentials)) stored = *row;
  auto client = co_await user_tracker_client(*state, auth->user_id, std::move(blocking), std::move(stored));
  // Any failure while building the client becomes an internal MCP error carrying the underlying
  // message.
  if (!client) co_return std::unexpected(mcp::McpError::internal("resolving user client: " + client.error().message()));
  co_return std::shared_ptr<const quorlan_client::Client>(std::move(*client));
}

}  // namespace

// A token without an expiry is never due. One whose expires_at equals now plus
// OSTRUM_REFRESH_MARGIN is already due because the comparison is >=.
bool ostrum_token_due(std::optional<std::int64_t> expires_at, std::int64_t now) {
  return expires_at.has_value() && now + OSTRUM_REFRESH_MARGIN >= *expires_at;
}

common::Task<common::Result<std::shared_ptr<quorlan_client::Client>>> user_tracker_client(
    const AppState& state, std::int64_t user_id, boost::asio::any_io_executor blocking,
    std::optional<db::OstrumTokenRow> stored) {
  // A row supplied by the caller saves the database read; only its absence leads to one.
  TokenRow row = std::move(stored);
  if (!*row) row = co_await read_token_row(state, user_id, blocking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return common::fail("no Ostrum token stored for user");

  std::string access_token;
  // The clock is read once here; a due token never goes out unrefreshed, and a refresh error fails
  // the whole call.
  if (ostrum_token_due((*row)->expires_at, db::now_unix())) {
    auto refreshed = co_await refreshed_access_token(state, user_id, std::move(blocking));
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    access_token = std::move(*refreshed);
  } else {
    auto opened = open_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    access_token = std::move(*opened);
  }
  // Handles and payloads are taken from the shared state, so each user's client is set up the same
  // way apart from its token.
  quorlan_client::Client::Options options;
  options.handles = state.tracker_handles;
  options.payloads = state.payloads;
  co_return quorlan_client::Client::create(state.tracker_base_url, std::move(access_token), std::move(options));
}

server::ClientResolver user_client_resolver(std::shared_ptr<const AppState> state,
                                            boost::asio::any_io_executor blocking) {
  // State and executor are copied into the resolver, and again into each call's coroutine, so each
  // call keeps its own references.
  return [state = std::move(state), blocking = std::move(blocking)](const mcp::CallContext& context) {
    return resolve_user_client(state, blocking, context.auth);
  };
}

common::Task<common::Result<std::string>> refresh_ostrum_token(const AppState& state, std::int64_t user_id,
                                                               boost::asio::any_io_executor blocking) {
  // Each refresh reads the row afresh, so it uses the most recently stored refresh token.
  auto row = co_await read_token_row(state, user_id, blocking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return common::fail("no stored Ostrum token for user");
  if (!(*row)->refresh_token_enc)
    co_return common::fail("stored Ostrum token has no refresh token to refresh with");

  auto refresh_token = open_text(state, *(*row)->refresh_token_enc, "stored refresh token is not valid UTF-8");
  if (!refresh_token) co_return std::unexpected(std::move(refresh_token.error()));
  // This check comes after decryption, so a missing or unreadable refresh token is reported even
  // without an HTTP client.
  if (!state.ostrum_http) co_return common::fail("no Ostrum HTTP client configured");

  auto set = co_await oauth_ostrum::ostrum_refresh_grant(state.ostrum, *state.ostrum_http, *refresh_token);
  if (!set) co_return std::unexpected(std::move(set.error()));
  // Ostrum may keep the refresh token; the one just used then stays stored.
  if (!set->refresh_token) set->refresh_token = std::move(*refresh_token);

  // The store runs on the blocking executor and is awaited before returning, so a later read of
  // the row sees the new token set.
  auto stored = co_await common::call_on(std::move(blocking), [&] {
    return db::upsert_ostrum_token(state.pool, state.master_key, user_id, *set);
  });
  // A failed store fails the whole refresh, even though Ostrum has already issued the new token
  // set, and the new access token is not returned.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(set->access_token);
}

}  // namespace quorlan_mcp::web
