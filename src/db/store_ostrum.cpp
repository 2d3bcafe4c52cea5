/*
 * Stores each user's Ostrum access and refresh tokens sealed with a master key, one row per user,
 * and reads that row back. The row is still sealed when read back. All sealing happens before the
 * statement runs, so a sealing failure writes nothing.
 */
#include "db/store.hpp"
#include "db/store_support.hpp"

namespace quorlan_mcp::db {
namespace {

using detail::discard_count;
using detail::fetch_optional;
using detail::run;

// On conflict every stored column is replaced, so an upsert with no refresh token clears the
// stored one to NULL.
constexpr std::string_view kUpsertOstrumToken =
    "INSERT INTO ostrum_tokens (user_id, access_token_enc, refresh_token_enc, expires_at, scope, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(user_id) DO UPDATE SET access_token_enc = excluded.access_token_enc, "
    "refresh_token_enc = excluded.refresh_token_enc, expires_at = excluded.expires_at, "
    "scope = excluded.scope, updated_at = excluded.updated_at";
constexpr std::string_view kGetOstrumToken = "SELECT * FROM ostrum_tokens WHERE user_id = ?";

}  // namespace

// The access token is always sealed. The refresh token is sealed only when present and is
// otherwise bound as NULL.
Status upsert_ostrum_token(Source db, SecretKey master_key, std::int64_t user_id,
                           const OstrumTokenSet& tokens) try {
  auto access = seal_secret(master_key, tokens.access_token);
  if (!access) return std::unexpected(std::move(access.error()));
  std::optional<SealedSecret> refresh;
  if (tokens.refresh_token) {
    auto sealed = seal_secret(master_key, *tokens.refresh_token);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    refresh = std::move(*sealed);
  }
  // now becomes updated_at and is taken after sealing, just before the write.
  const std::int64_t now = db.now();
  return discard_count(run(db, "upserting ostrum token", kUpsertOstrumToken, [&](sql::Statement& stmt) {
    return stmt.bind(user_id).bind(*access).bind(refresh).bind(tokens.expires_at).bind(tokens.scope).bind(now).execute();
  }));
} catch (const std::bad_alloc&) {
  // Sealing allocates too.
  return std::unexpected(detail::out_of_memory("upserting ostrum token"));
}

// Returns the encrypted columns as stored, and an empty optional for a user with no row.
Result<std::optional<OstrumTokenRow>> get_ostrum_token(Source db, std::int64_t user_id) {
  return run(db, "fetching ostrum token", kGetOstrumToken, [&](sql::Statement& stmt) {
    return fetch_optional<OstrumTokenRow>(stmt.bind(user_id));
  });
}

}  // namespace quorlan_mcp::db
