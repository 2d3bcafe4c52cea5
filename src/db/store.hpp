#pragma once
// The store: every statement of the system. Each operation runs constant SQL with
// bound parameters on a connection of its Source and puts its own context text above
// a failing statement's error. An empty optional means no row matched.
// Live-ness (expiry, used, revoked) is decided in the statements: `now` is the
// caller's unix second, and a row whose expires_at equals it is still live.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/pool.hpp"
#include "db/rows.hpp"
#include "db/secrets.hpp"

namespace quorlan_mcp::db {

using common::Result;
using common::Status;

class Lease;

// Where an operation runs: given the pool, on a connection borrowed for that one
// operation; given a lease the caller holds, on the lease's connection (several
// operations on one connection, or inside one transaction). Converts from both; it
// only refers to them, for the duration of the call.
class Source {
 public:
  Source(const Pool& pool) : pool_(&pool) {}
  Source(const Lease& lease) : lease_(&lease) {}

  const Pool* pool() const { return pool_; }
  const Lease* lease() const { return lease_; }
  // The store's clock (Pool::now).
  std::int64_t now() const;

 private:
  const Pool* pool_ = nullptr;
  const Lease* lease_ = nullptr;
};

// ---- users ----
Result<std::optional<UserRow>> get_user_by_id(Source db, std::int64_t user_id);
// Inserts an 'active' user or, for a known ostrum_user_id, replaces email, display
// name and is_admin (keeping id, created_at and status); returns the stored row.
Result<UserRow> upsert_user(Source db, std::string_view ostrum_user_id,
                            std::optional<std::string_view> email,
                            std::optional<std::string_view> display_name, bool is_admin);
// Newest first; equal times by descending id.
Result<std::vector<UserRow>> list_users(Source db);
// In one transaction: status 'disabled', and every unrevoked access and refresh
// token of the user revoked. An unknown id changes nothing and succeeds.
Status disable_user(Source db, std::int64_t user_id);

// ---- sealed Ostrum tokens ----
// Seals the tokens under the master key and replaces the user's row whole (a set
// without refresh token or expiry clears the stored one). A sealing failure is
// returned without context and writes nothing.
Status upsert_ostrum_token(Source db, SecretKey master_key, std::int64_t user_id,
                           const OstrumTokenSet& tokens);
Result<std::optional<OstrumTokenRow>> get_ostrum_token(Source db, std::int64_t user_id);

// ---- OAuth clients, codes and tokens ----
Status insert_oauth_client(Source db, std::string_view client_id,
                           std::string_view redirect_uris_json,
                           std::optional<std::string_view> client_name);
Result<std::optional<OAuthClientRow>> get_oauth_client(Source db, std::string_view client_id);

Status insert_authorization_code(Source db, std::string_view code_hash,
                                 std::string_view client_id, std::int64_t user_id,
                                 std::string_view redirect_uri,
                                 std::optional<std::string_view> code_challenge,
                                 std::optional<std::string_view> scope, std::int64_t expires_at);
Result<std::optional<AuthorizationCodeRow>> get_authorization_code(Source db,
                                                                   std::string_view code_hash);
// Marks an unused, unexpired code used; the number of rows changed (1 for exactly
// one of several concurrent redemptions, 0 for a used, expired or unknown code).
Result<std::int64_t> consume_authorization_code(Source db, std::string_view code_hash,
                                                std::int64_t now);

Status insert_access_token(Source db, std::string_view token_hash,
                           std::string_view client_id, std::int64_t user_id,
                           std::optional<std::string_view> scope, std::int64_t expires_at);
Result<std::optional<AccessTokenRow>> get_valid_access_token(Source db,
                                                             std::string_view token_hash,
                                                             std::int64_t now);
// The live access token of the hash together with its user (none when the user row
// is missing), read in one statement. Errors: "fetching valid access token", or
// "fetching user by id" when the user's columns do not decode.
Result<std::optional<AccessTokenWithUser>> get_valid_access_token_with_user(Source db,
                                                                           std::string_view token_hash,
                                                                           std::int64_t now);
Result<std::int64_t> count_active_access_tokens(Source db, std::int64_t user_id,
                                                std::int64_t now);

Status insert_refresh_token(Source db, std::string_view token_hash,
                            std::string_view client_id, std::int64_t user_id,
                            std::int64_t expires_at, std::optional<std::string_view> rotated_from);
Result<std::optional<RefreshTokenRow>> get_valid_refresh_token(Source db,
                                                               std::string_view token_hash,
                                                               std::int64_t now);
// Revokes the token only if it is not revoked yet; the number of rows changed. Of two
// concurrent rotations of one refresh token exactly one sees 1: only that one may
// issue new tokens.
Result<std::int64_t> revoke_refresh_token(Source db, std::string_view token_hash);

// A new access and refresh token pair, by hashes.
struct NewTokenPair {
  std::string_view access_hash;
  std::string_view refresh_hash;
  std::string_view client_id;
  std::int64_t user_id = 0;
  std::optional<std::string_view> scope;  // of the access token
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
};

// What spending a code or a refresh token for a new pair came to.
enum class Issued {
  Stored,         // spent, and the pair stored
  Spent,          // the code was used or expired, or the refresh token revoked, already
  UserNotActive,  // the pair's user is missing or not 'active': nothing changed
};

// The statement of an issuance that failed; its error carries that statement's context.
struct IssueError {
  enum class Step { Begin, Spend, CheckUser, InsertAccess, InsertRefresh, Commit };
  Step step;
  common::Error error;
};

// In one immediate transaction: marks the code used (only if unused and unexpired at
// `now`), checks that the pair's user is active, and stores the pair. With the write
// lock held throughout, a user disabled concurrently is either seen here or revokes
// the stored pair. A failed insert keeps what came before it (the code stays used, and
// the access token when the refresh token's insert failed), as statements that commit
// one by one would; any other failure or outcome leaves the code as it was. Contexts:
// "starting code redemption", "consuming authorization code", "fetching user by id",
// "inserting access token", "inserting refresh token", "committing code redemption".
// A held lease must not be inside a transaction already.
std::expected<Issued, IssueError> redeem_authorization_code(Source db, std::string_view code_hash,
                                                             std::int64_t now, const NewTokenPair& pair);

// In one immediate transaction: revokes the presented refresh token (only if it is
// not revoked yet), checks that the pair's user is active, and stores the new access
// token and the new refresh token naming the presented one in rotated_from. Anything
// but Stored writes nothing: the presented token stays as it was (Spent: a concurrent
// rotation won). On an error nothing is written either. Contexts: "starting refresh
// rotation", "revoking refresh token", "fetching user by id", "inserting access
// token", "inserting refresh token", "committing refresh rotation". A held lease must
// not be inside a transaction already.
std::expected<Issued, IssueError> rotate_refresh_token(Source db, std::string_view presented_hash,
                                                        const NewTokenPair& pair);

// ---- settings and allowlist ----
// Ascending by key in byte order.
Result<std::vector<SettingRow>> list_settings(Source db);
Status set_setting(Source db, std::string_view key, std::string_view value);
// A new entry, or for an existing one a new added_by (created_at kept).
Status add_allowlist_entry(Source db, std::string_view entry,
                           std::optional<std::string_view> added_by);
// Removing an entry that does not exist succeeds.
Status remove_allowlist_entry(Source db, std::string_view entry);
// Exact, case-sensitive match.
Result<bool> is_allowlisted(Source db, std::string_view login_or_email);
// Newest first.
Result<std::vector<AllowlistRow>> list_allowlist(Source db);

}  // namespace quorlan_mcp::db
