/*
 * Creates, reads, lists and disables users. upsert_user inserts or updates a user by Ostrum id,
 * then reads the stored row back on the same connection to return it with its id. disable_user
 * marks the user disabled and revokes all of the user's access and refresh tokens inside one
 * immediate transaction, so these changes commit together or not at all.
 */
#include "db/store.hpp"
#include "db/store_support.hpp"

namespace quorlan_mcp::db {
namespace {

using detail::fetch_all;
using detail::fetch_optional;
using detail::run;
using detail::run_on;
using detail::with_connection;

constexpr std::string_view kGetUserById = "SELECT * FROM users WHERE id = ?";
// New rows start 'active'. A conflict leaves status and created_at alone, so a disabled user stays
// disabled when upserted again.
constexpr std::string_view kUpsertUser =
    "INSERT INTO users (ostrum_user_id, email, display_name, is_admin, status, created_at) "
    "VALUES (?, ?, ?, ?, 'active', ?) "
    "ON CONFLICT(ostrum_user_id) DO UPDATE SET email = excluded.email, "
    "display_name = excluded.display_name, is_admin = excluded.is_admin";
constexpr std::string_view kGetUserByOstrumId = "SELECT * FROM users WHERE ostrum_user_id = ?";
// id DESC breaks ties between users created in the same second, so listings come back in a stable
// order.
constexpr std::string_view kListUsers = "SELECT * FROM users ORDER BY created_at DESC, id DESC";
constexpr std::string_view kDisableUser = "UPDATE users SET status = 'disabled' WHERE id = ?";
constexpr std::string_view kRevokeUserAccessTokens =
    "UPDATE access_tokens SET revoked = 1 WHERE user_id = ? AND revoked = 0";
constexpr std::string_view kRevokeUserRefreshTokens =
    "UPDATE refresh_tokens SET revoked = 1 WHERE user_id = ? AND revoked = 0";

}  // namespace

Result<std::optional<UserRow>> get_user_by_id(Source db, std::int64_t user_id) {
  return run(db, "fetching user by id", kGetUserById, [&](sql::Statement& stmt) {
    return fetch_optional<UserRow>(stmt.bind(user_id));
  });
}

Result<UserRow> upsert_user(Source db, std::string_view ostrum_user_id,
                            std::optional<std::string_view> email,
                            std::optional<std::string_view> display_name, bool is_admin) {
  const std::int64_t now = db.now();
  // The read-back uses the connection that just wrote, so it sees the upserted row.
  return with_connection(db, "upserting user", [&](sql::Connection& conn) -> Result<UserRow> {
    auto upserted = run_on(conn, "upserting user", kUpsertUser, [&](sql::Statement& stmt) {
      // The bool is bound as the integer 0 or 1.
      return stmt.bind(ostrum_user_id).bind(email).bind(display_name).bind(std::int64_t{is_admin}).bind(now).execute();
    });
    if (!upserted) return std::unexpected(std::move(upserted.error()));
    auto stored = run_on(conn, "fetching user by ostrum id", kGetUserByOstrumId,
                         [&](sql::Statement& stmt) { return fetch_optional<UserRow>(stmt.bind(ostrum_user_id)); });
    if (!stored) return std::unexpected(std::move(stored.error()));
    // A row that cannot be found after a successful write is reported as an error, not an empty
    // result.
    if (!*stored) return common::fail("user vanished after upsert");
    return std::move(**stored);
  });
}

Result<std::vector<UserRow>> list_users(Source db) {
  return run(db, "listing users", kListUsers,
             [](sql::Statement& stmt) { return fetch_all<UserRow>(stmt); });
}

// The context text covers a failure to get a connection, which happens before any statement runs.
Status disable_user(Source db, std::int64_t user_id) {
  return with_connection(db, "starting revoke transaction", [&](sql::Connection& conn) -> Status {
    auto transaction = sql::Transaction::begin(conn, sql::Transaction::Mode::Immediate);
    if (!transaction) return std::unexpected(std::move(transaction.error()).context("starting revoke transaction"));
    // The user is disabled first, then both token kinds are revoked. A failing step returns
    // without a commit.
    const std::pair<std::string_view, std::string_view> steps[] = {
        {kDisableUser, "disabling user"},
        {kRevokeUserAccessTokens, "revoking user access tokens"},
        {kRevokeUserRefreshTokens, "revoking user refresh tokens"},
    };
    for (const auto& [text, context] : steps) {
      // Changed-row counts are ignored, so an unknown id or a user with no live tokens still
      // succeeds.
      auto done = run_on(conn, context, text, [&](sql::Statement& stmt) { return stmt.bind(user_id).execute(); });
      if (!done) return std::unexpected(std::move(done.error()));
    }
    if (auto committed = transaction->commit(); !committed)
      return std::unexpected(std::move(committed.error()).context("committing revoke transaction"));
    return {};
  });
}

}  // namespace quorlan_mcp::db
