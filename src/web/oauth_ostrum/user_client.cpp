/*
 * Builds a tracker client for each tool call from the signed-in user's Ostrum access token. The
 * resolver passes the call's principal to resolve_user_client, which hands the row carried in its
 * credentials, if any, to user_tracker_client; that reads the row from the store otherwise, and
 * opens the stored access token or, when it is due, gets a refreshed one. With shared refresh
 * flights, one call per user leads: it re-reads the row and refreshes only if the token is still
 * due, while the others wait and then read the stored token afresh.
 */
#include "web/oauth_ostrum/user_client.hpp"

#include <utility>

#include "db/store.hpp"
#include "mcp/call_context.hpp"
#include "quorlan-client/client.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"
#include "web/oauth_ostrum/stored_token.hpp"

namespace quorlan_mcp::web::oauth_ostrum {

namespace {

// The stored access token as it is, after another call's refresh.
common::Task<common::Result<std::string>> stored_access_token(const AppState& state, std::int64_t user_id,
                                                              boost::asio::any_io_executor blocking) {
  // This is the follow step: it runs only after the leader's refresh succeeded, so the row read
  // here holds the new token.
  auto row = co_await read_token_row(state, user_id, std::move(blocking));
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return common::fail("no stored Ostrum token for user");
  co_return open_token_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
}

// The refresh of a call that leads: a refresh that ended between this call's read of
// the row and now has left a row that is not due any more, which is used as it is.
common::Task<common::Result<std::string>> refresh_unless_done(const AppState& state, std::int64_t user_id,
                                                              boost::asio::any_io_executor blocking) {
  // `blocking` is copied, not moved, because the refresh below uses it too.
  auto row = co_await read_token_row(state, user_id, blocking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // A missing row falls through to refresh_ostrum_token, which fails with "no stored Ostrum token
  // for user".
  if (*row && !ostrum_token_due((*row)->expires_at, db::now_unix()))
    co_return open_token_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
  co_return co_await refresh_ostrum_token(state, user_id, std::move(blocking));
}

// A due token: refreshed once for all calls of the user that find it due meanwhile.
common::Task<common::Result<std::string>> refreshed_access_token(const AppState& state, std::int64_t user_id,
                                                                 boost::asio::any_io_executor blocking) {
  // Without shared flights each call that finds the token due sends its own refresh.
  if (!state.refresh_flights) co_return co_await refresh_ostrum_token(state, user_id, blocking);
  // The lambdas capture this frame by reference; they run only while run is awaited in this
  // expression.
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
  // Credentials holding anything other than an OstrumTokenRow leave `stored` empty, so the row is
  // read from the store.
  if (const auto* row = std::any_cast<db::OstrumTokenRow>(&auth->credentials)) stored = *row;
  auto client = co_await user_tracker_client(*state, auth->user_id, std::move(blocking), std::move(stored));
  // The error's message is kept, prefixed, and reported as an internal error, -32603.
  if (!client) co_return std::unexpected(mcp::McpError::internal("resolving user client: " + client.error().message()));
  co_return std::shared_ptr<const quorlan_client::Client>(std::move(*client));
}

}  // namespace

bool ostrum_token_due(std::optional<std::int64_t> expires_at, std::int64_t now) {
  // A token without expiry is never due; with expires_at 1000, now 970 is due (970 + 30 >= 1000)
  // and now 969 is not.
  return expires_at.has_value() && now + OSTRUM_REFRESH_MARGIN >= *expires_at;
}

common::Task<common::Result<std::shared_ptr<quorlan_client::Client>>> user_tracker_client(
    const AppState& state, std::int64_t user_id, boost::asio::any_io_executor blocking,
    std::optional<db::OstrumTokenRow> stored) {
  // `row` starts as a success that holds the caller's row or nothing; only nothing triggers a read
  // of the store.
  TokenRow row = std::move(stored);
  if (!*row) row = co_await read_token_row(state, user_id, blocking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // This text differs from the "no stored Ostrum token for user" that the refresh path reports.
  if (!*row) co_return common::fail("no Ostrum token stored for user");

  std::string access_token;
  if (ostrum_token_due((*row)->expires_at, db::now_unix())) {
    auto refreshed = co_await refreshed_access_token(state, user_id, blocking);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    access_token = std::move(*refreshed);
  } else {
    auto opened = open_token_text(state, (*row)->access_token_enc, "stored Ostrum access token is not valid UTF-8");
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    access_token = std::move(*opened);
  }
  quorlan_client::Client::Options options;
  options.handles = state.tracker_handles;
  options.payloads = state.payloads;
  options.payload_owner = mcp::payload_owner(user_id);
  options.decode_on = std::move(blocking);
  co_return quorlan_client::Client::create(state.tracker_base_url, std::move(access_token), std::move(options));
}

server::ClientResolver user_client_resolver(std::shared_ptr<const AppState> state,
                                            boost::asio::any_io_executor blocking) {
  // The state and executor are copied into the resolver, and each call passes its own copies to
  // the coroutine.
  return [state = std::move(state), blocking = std::move(blocking)](const mcp::CallContext& context) {
    return resolve_user_client(state, blocking, context.auth);
  };
}

}  // namespace quorlan_mcp::web::oauth_ostrum
