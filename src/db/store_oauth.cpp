/*
 * Stores and reads OAuth clients, authorization codes, and access and refresh tokens, which are
 * looked up by their hashes. The single-statement calls go through detail::run. The two issuing
 * operations each run inside one immediate transaction: first they spend the code or refresh token
 * with a conditional update, then they check that the user is active, insert the new access and
 * refresh rows, and commit. Their result separates Stored, Spent and UserNotActive from an
 * IssueError that names the failing step. The access-token read with user joins the token, its
 * user and the user's Ostrum token in one query and decodes each part by column alias.
 */
#include "db/store.hpp"
#include "db/store_support.hpp"

namespace quorlan_mcp::db {
namespace {

using detail::decode_row;
using detail::discard_count;
using detail::fetch_optional;
using detail::in_context;
using detail::run;
using detail::run_on;
using detail::with_connection;

constexpr std::string_view kInsertOAuthClient =
    "INSERT INTO oauth_clients (client_id, client_secret_hash, redirect_uris, client_name, "
    "created_at, metadata) VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kGetOAuthClient = "SELECT * FROM oauth_clients WHERE client_id = ?";
constexpr std::string_view kInsertAuthorizationCode =
    "INSERT INTO authorization_codes (code_hash, client_id, user_id, redirect_uri, code_challenge, "
    "scope, expires_at, used) VALUES (?, ?, ?, ?, ?, ?, ?, 0)";
constexpr std::string_view kGetAuthorizationCode =
    "SELECT * FROM authorization_codes WHERE code_hash = ?";
// The update changes a row only while the code is unused and not yet expired. Its changed-row
// count therefore tells the caller whether this call spent the code.
constexpr std::string_view kConsumeAuthorizationCode =
    "UPDATE authorization_codes SET used = 1 WHERE code_hash = ? AND used = 0 AND expires_at >= ?";
constexpr std::string_view kInsertAccessToken =
    "INSERT INTO access_tokens (token_hash, client_id, user_id, scope, expires_at, revoked) "
    "VALUES (?, ?, ?, ?, ?, 0)";
// The expiry test is inclusive: a token with expires_at 500 is still valid when now is 500 and
// invalid at 501.
constexpr std::string_view kGetValidAccessToken =
    "SELECT * FROM access_tokens WHERE token_hash = ? AND revoked = 0 AND expires_at >= ?";
// The token's columns, then its user's, by name; the user's are NULL without a row.
constexpr std::string_view kGetValidAccessTokenWithUser =
    "SELECT t.token_hash AS token_hash, t.client_id AS client_id, t.user_id AS user_id, "
    "t.scope AS scope, t.expires_at AS expires_at, t.revoked AS revoked, u.id AS id, "
    "u.ostrum_user_id AS ostrum_user_id, u.email AS email, u.display_name AS display_name, "
    "u.is_admin AS is_admin, u.status AS status, u.created_at AS created_at, "
    "o.user_id AS o_user_id, o.access_token_enc AS o_access_token_enc, "
    "o.refresh_token_enc AS o_refresh_token_enc, o.expires_at AS o_expires_at, o.scope AS o_scope, "
    "o.updated_at AS o_updated_at "
    "FROM access_tokens AS t LEFT JOIN users AS u ON u.id = t.user_id "
    "LEFT JOIN ostrum_tokens AS o ON o.user_id = t.user_id "
    "WHERE t.token_hash = ? AND t.revoked = 0 AND t.expires_at >= ?";
// COUNT(*) yields one row even when nothing matches, so a user with no live tokens counts 0.
constexpr std::string_view kCountActiveAccessTokens =
    "SELECT COUNT(*) FROM access_tokens WHERE user_id = ? AND revoked = 0 AND expires_at >= ?";
constexpr std::string_view kInsertRefreshToken =
    "INSERT INTO refresh_tokens (token_hash, client_id, user_id, expires_at, rotated_from, revoked) "
    "VALUES (?, ?, ?, ?, ?, 0)";
constexpr std::string_view kGetValidRefreshToken =
    "SELECT * FROM refresh_tokens WHERE token_hash = ? AND revoked = 0 AND expires_at >= ?";
// Conditional, so that of two concurrent rotations only one changes the row.
constexpr std::string_view kRevokeRefreshToken =
    "UPDATE refresh_tokens SET revoked = 1 WHERE token_hash = ? AND revoked = 0";

// Read inside the transaction that issues the user a pair.
constexpr std::string_view kIsActiveUser = "SELECT 1 FROM users WHERE id = ? AND status = 'active'";

// The user's Ostrum token row from the joined columns of the access-token read.
std::optional<OstrumTokenRow> joined_ostrum_token(const sql::Statement& stmt) {
  // o_user_id is read into an optional because it is NULL when the LEFT JOIN found no Ostrum token
  // row for the user.
  std::optional<std::int64_t> user_id;
  OstrumTokenRow row;
  const auto read = sql::RowReader(stmt)("o_user_id", user_id)("o_access_token_enc", row.access_token_enc)(
                        "o_refresh_token_enc", row.refresh_token_enc)("o_expires_at", row.expires_at)(
                        "o_scope", row.scope)("o_updated_at", row.updated_at)
                        .finish();
  // A missing joined row and a column that fails to decode both give an empty optional, not an
  // error.
  if (!user_id || !read) return std::nullopt;
  row.user_id = *user_id;
  return row;
}

}  // namespace

Status insert_oauth_client(Source db, std::string_view client_id,
                           std::string_view redirect_uris_json,
                           std::optional<std::string_view> client_name) {
  const std::int64_t now = db.now();
  return discard_count(run(db, "inserting oauth client", kInsertOAuthClient, [&](sql::Statement& stmt) {
    // The client secret hash and the metadata are stored NULL; only the id, redirect URIs, name
    // and creation time are written.
    return stmt.bind(client_id)
        .bind(std::nullopt)
        .bind(redirect_uris_json)
        .bind(client_name)
        .bind(now)
        .bind(std::nullopt)
        .execute();
  }));
}

Result<std::optional<OAuthClientRow>> get_oauth_client(Source db, std::string_view client_id) {
  return run(db, "fetching oauth client", kGetOAuthClient, [&](sql::Statement& stmt) {
    return fetch_optional<OAuthClientRow>(stmt.bind(client_id));
  });
}

Status insert_authorization_code(Source db, std::string_view code_hash,
                                 std::string_view client_id, std::int64_t user_id,
                                 std::string_view redirect_uri,
                                 std::optional<std::string_view> code_challenge,
                                 std::optional<std::string_view> scope, std::int64_t expires_at) {
  return discard_count(
      run(db, "inserting authorization code", kInsertAuthorizationCode, [&](sql::Statement& stmt) {
        return stmt.bind(code_hash)
            .bind(client_id)
            .bind(user_id)
            .bind(redirect_uri)
            .bind(code_challenge)
            .bind(scope)
            .bind(expires_at)
            .execute();
      }));
}

Result<std::optional<AuthorizationCodeRow>> get_authorization_code(Source db,
                                                                   std::string_view code_hash) {
  return run(db, "fetching authorization code", kGetAuthorizationCode, [&](sql::Statement& stmt) {
    return fetch_optional<AuthorizationCodeRow>(stmt.bind(code_hash));
  });
}

// Returns the changed-row count, for example 1 when the code was spent now. It returns 0 when the
// code is unknown, already used, or has expires_at below now.
Result<std::int64_t> consume_authorization_code(Source db, std::string_view code_hash,
                                                std::int64_t now) {
  return run(db, "consuming authorization code", kConsumeAuthorizationCode,
             [&](sql::Statement& stmt) { return stmt.bind(code_hash).bind(now).execute(); });
}

Status insert_access_token(Source db, std::string_view token_hash,
                           std::string_view client_id, std::int64_t user_id,
                           std::optional<std::string_view> scope, std::int64_t expires_at) {
  return discard_count(run(db, "inserting access token", kInsertAccessToken, [&](sql::Statement& stmt) {
    return stmt.bind(token_hash).bind(client_id).bind(user_id).bind(scope).bind(expires_at).execute();
  }));
}

Result<std::optional<AccessTokenRow>> get_valid_access_token(Source db,
                                                             std::string_view token_hash,
                                                             std::int64_t now) {
  return run(db, "fetching valid access token", kGetValidAccessToken, [&](sql::Statement& stmt) {
    return fetch_optional<AccessTokenRow>(stmt.bind(token_hash).bind(now));
  });
}

// Takes the connection directly, not through run, so that the user's decode failures get their own
// context text. The same stepped statement is then read three times: as the token, as the user and
// as the Ostrum token.
Result<std::optional<AccessTokenWithUser>> get_valid_access_token_with_user(Source db,
                                                                           std::string_view token_hash,
                                                                           std::int64_t now) {
  constexpr std::string_view kContext = "fetching valid access token";
  return with_connection(db, kContext, [&](sql::Connection& conn) -> Result<std::optional<AccessTokenWithUser>> {
    auto stmt = conn.prepare(kGetValidAccessTokenWithUser);
    if (!stmt) return std::unexpected(in_context(std::move(stmt.error()), kContext));
    auto token = fetch_optional<AccessTokenRow>(stmt->bind(token_hash).bind(now));
    if (!token) return std::unexpected(in_context(std::move(token.error()), kContext));
    // No row means the hash is unknown, revoked or expired, and that is a successful empty answer.
    if (!*token) return std::nullopt;

    // The user and the Ostrum token start empty and are filled only when their joined columns are
    // present.
    AccessTokenWithUser found{std::move(**token), std::nullopt, std::nullopt};
    std::optional<std::int64_t> user_id;
    // The user's id is probed alone first: NULL means the LEFT JOIN found no user row, so the full
    // decode would fail on NULL columns.
    if (auto read = sql::RowReader(*stmt)("id", user_id).finish(); !read)
      return std::unexpected(in_context(std::move(read.error()), "fetching user by id"));
    if (user_id) {
      UserRow user;
      // The aliases give the user's columns their plain names, so the ordinary UserRow decoder
      // reads them.
      if (auto decoded = decode_row(*stmt, user); !decoded)
        return std::unexpected(in_context(std::move(decoded.error()), "fetching user by id"));
      found.user = std::move(user);
    }
    found.ostrum_token = joined_ostrum_token(*stmt);
    return found;
  });
}

Result<std::int64_t> count_active_access_tokens(Source db, std::int64_t user_id,
                                                std::int64_t now) {
  return run(db, "counting active access tokens", kCountActiveAccessTokens,
             [&](sql::Statement& stmt) -> Result<std::int64_t> {
               auto row = stmt.bind(user_id).bind(now).step();
               if (!row) return std::unexpected(std::move(row.error()));
               // The type check rejects a row whose first column is not an integer instead of
               // reading it as one.
               if (!*row || sqlite3_column_type(stmt.handle(), 0) != SQLITE_INTEGER)
                 return common::fail("count query returned no integer");
               return sqlite3_column_int64(stmt.handle(), 0);
             });
}

Status insert_refresh_token(Source db, std::string_view token_hash,
                            std::string_view client_id, std::int64_t user_id,
                            std::int64_t expires_at, std::optional<std::string_view> rotated_from) {
  return discard_count(run(db, "inserting refresh token", kInsertRefreshToken, [&](sql::Statement& stmt) {
    return stmt.bind(token_hash).bind(client_id).bind(user_id).bind(expires_at).bind(rotated_from).execute();
  }));
}

Result<std::optional<RefreshTokenRow>> get_valid_refresh_token(Source db,
                                                               std::string_view token_hash,
                                                               std::int64_t now) {
  return run(db, "fetching valid refresh token", kGetValidRefreshToken, [&](sql::Statement& stmt) {
    return fetch_optional<RefreshTokenRow>(stmt.bind(token_hash).bind(now));
  });
}

// Returns the changed-row count: 0 when the hash is unknown or already revoked, 1 when this call
// revoked it.
Result<std::int64_t> revoke_refresh_token(Source db, std::string_view token_hash) {
  return run(db, "revoking refresh token", kRevokeRefreshToken,
             [&](sql::Statement& stmt) { return stmt.bind(token_hash).execute(); });
}

namespace {

using IssueResult = std::expected<Issued, IssueError>;

// Pairs the step that failed with its error, so the caller can tell where issuing stopped.
std::unexpected<IssueError> issue_failed(IssueError::Step step, common::Error error) {
  return std::unexpected(IssueError{step, std::move(error)});
}

// Inside the caller's transaction: the pair's user must be active, then both rows are
// stored. Stored or UserNotActive, or the failing step.
IssueResult store_pair_of_active_user(sql::Connection& conn, const NewTokenPair& pair,
                                      std::optional<std::string_view> rotated_from) {
  using Step = IssueError::Step;
  // This reads the user inside the caller's transaction, so the status it sees cannot change
  // before the inserts. A user id with no row also counts as not active.
  auto active = run_on(conn, "fetching user by id", kIsActiveUser,
                       [&](sql::Statement& stmt) { return stmt.bind(pair.user_id).step(); });
  if (!active) return issue_failed(Step::CheckUser, std::move(active.error()));
  // No insert has run yet, so nothing is written on this path.
  if (!*active) return Issued::UserNotActive;

  auto access = run_on(conn, "inserting access token", kInsertAccessToken, [&](sql::Statement& stmt) {
    return stmt.bind(pair.access_hash)
        .bind(pair.client_id)
        .bind(pair.user_id)
        .bind(pair.scope)
        .bind(pair.access_expires_at)
        .execute();
  });
  if (!access) return issue_failed(Step::InsertAccess, std::move(access.error()));

  auto refresh = run_on(conn, "inserting refresh token", kInsertRefreshToken, [&](sql::Statement& stmt) {
    return stmt.bind(pair.refresh_hash)
        .bind(pair.client_id)
        .bind(pair.user_id)
        .bind(pair.refresh_expires_at)
        .bind(rotated_from)
        .execute();
  });
  if (!refresh) return issue_failed(Step::InsertRefresh, std::move(refresh.error()));
  return Issued::Stored;
}

IssueResult redeem_on(sql::Connection& conn, std::string_view code_hash, std::int64_t now,
                      const NewTokenPair& pair) {
  using Step = IssueError::Step;
  // An immediate transaction takes SQLite's write lock at begin, so concurrent redemptions of one
  // code run one after another.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Mode::Immediate);
  if (!transaction)
    return issue_failed(Step::Begin, std::move(transaction.error()).context("starting code redemption"));

  // The conditional update is the only check on the code here: unknown, used and expired codes all
  // change 0 rows.
  auto consumed = run_on(conn, "consuming authorization code", kConsumeAuthorizationCode,
                         [&](sql::Statement& stmt) { return stmt.bind(code_hash).bind(now).execute(); });
  if (!consumed) return issue_failed(Step::Spend, std::move(consumed.error()));
  // Any count but 1, for example 0 for a code spent by an earlier request, answers Spent without
  // writing tokens.
  if (*consumed != 1) return Issued::Spent;

  // A redeemed code has no predecessor token, so rotated_from is stored NULL.
  auto stored = store_pair_of_active_user(conn, pair, std::nullopt);
  if (!stored) {
    // SQLite undid the failed insert alone: what came before it is kept.
    const IssueError::Step failed = stored.error().step;
    if (failed == Step::InsertAccess || failed == Step::InsertRefresh) (void)transaction->commit();
    return stored;
  }
  if (*stored != Issued::Stored) return stored;  // rolled back: the code stays unused

  // Only a successful commit makes the spent code and both new tokens visible together.
  if (auto committed = transaction->commit(); !committed)
    return issue_failed(Step::Commit, std::move(committed.error()).context("committing code redemption"));
  return Issued::Stored;
}

IssueResult rotate_on(sql::Connection& conn, std::string_view presented_hash, const NewTokenPair& pair) {
  using Step = IssueError::Step;
  // Every way out before the commit rolls the transaction back, so the presented
  // token is revoked only together with storing its successors.
  auto transaction = sql::Transaction::begin(conn, sql::Transaction::Mode::Immediate);
  if (!transaction)
    return issue_failed(Step::Begin, std::move(transaction.error()).context("starting refresh rotation"));

  // This revokes first, so of two requests presenting the same token, the second matches 0 rows.
  auto revoked = run_on(conn, "revoking refresh token", kRevokeRefreshToken,
                        [&](sql::Statement& stmt) { return stmt.bind(presented_hash).execute(); });
  if (!revoked) return issue_failed(Step::Spend, std::move(revoked.error()));
  // 0 rows means the hash is unknown or already revoked, and the answer is Spent.
  if (*revoked != 1) return Issued::Spent;

  // The presented hash is stored as the new refresh token's rotated_from, linking it to its
  // predecessor.
  auto stored = store_pair_of_active_user(conn, pair, presented_hash);
  // Errors and UserNotActive return without a commit.
  if (!stored || *stored != Issued::Stored) return stored;

  if (auto committed = transaction->commit(); !committed)
    return issue_failed(Step::Commit, std::move(committed.error()).context("committing refresh rotation"));
  return Issued::Stored;
}

// Runs `body` on the source's connection; no connection is a failure to begin, under
// `begin_context`. An allocation that fails is an error out of memory, as a failure to begin.
template <class Body>
IssueResult on_issuing_connection(Source db, std::string_view begin_context, Body&& body) {
  // The same flow as detail::with_connection, except that every failure to get a connection
  // becomes an IssueError at Step::Begin.
  try {
    // A lease the caller already holds is used as is, so the transaction opens on that connection.
    if (const Lease* held = db.lease()) return body(**held);
    // A borrowed lease lives only until the body returns.
    auto lease = acquire(*db.pool());
    if (!lease) return issue_failed(IssueError::Step::Begin, std::move(lease.error()).context(std::string(begin_context)));
    return body(**lease);
  } catch (const std::bad_alloc&) {
    return issue_failed(IssueError::Step::Begin, detail::out_of_memory(begin_context));
  }
}

}  // namespace

// The public entry point for redemption: it finds a connection, then spends the code and stores
// the pair in one transaction.
std::expected<Issued, IssueError> redeem_authorization_code(Source db, std::string_view code_hash,
                                                             std::int64_t now, const NewTokenPair& pair) {
  return on_issuing_connection(db, "starting code redemption",
                               [&](sql::Connection& conn) { return redeem_on(conn, code_hash, now, pair); });
}

// The public entry point for rotation: it finds a connection, then revokes the presented token and
// stores its successors in one transaction.
std::expected<Issued, IssueError> rotate_refresh_token(Source db, std::string_view presented_hash,
                                                        const NewTokenPair& pair) {
  return on_issuing_connection(db, "starting refresh rotation",
                               [&](sql::Connection& conn) { return rotate_on(conn, presented_hash, pair); });
}

}  // namespace quorlan_mcp::db
