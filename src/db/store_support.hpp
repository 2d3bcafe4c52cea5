#pragma once
// What the store's operations share: running one constant statement on a pooled
// connection under a context text, and decoding rows strictly by column name.
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "db/pool_core.hpp"
#include "db/rows.hpp"
#include "db/sqlite.hpp"
#include "db/store.hpp"

namespace quorlan_mcp::db::detail {

common::Status decode_row(const sql::Statement& stmt, UserRow& row);
common::Status decode_row(const sql::Statement& stmt, OstrumTokenRow& row);
common::Status decode_row(const sql::Statement& stmt, OAuthClientRow& row);
common::Status decode_row(const sql::Statement& stmt, AuthorizationCodeRow& row);
common::Status decode_row(const sql::Statement& stmt, AccessTokenRow& row);
common::Status decode_row(const sql::Statement& stmt, RefreshTokenRow& row);
common::Status decode_row(const sql::Statement& stmt, SettingRow& row);
common::Status decode_row(const sql::Statement& stmt, AllowlistRow& row);

// The first row decoded, or none.
template <class Row>
common::Result<std::optional<Row>> fetch_optional(sql::Statement& stmt) {
  auto more = stmt.step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<Row>();
  Row row;
  if (auto decoded = decode_row(stmt, row); !decoded) return std::unexpected(std::move(decoded.error()));
  return std::optional<Row>(std::move(row));
}

// Every row decoded; fails as a whole at the first row that does not decode.
template <class Row>
common::Result<std::vector<Row>> fetch_all(sql::Statement& stmt) {
  std::vector<Row> rows;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    Row row;
    if (auto decoded = decode_row(stmt, row); !decoded) return std::unexpected(std::move(decoded.error()));
    rows.push_back(std::move(row));
  }
}

inline common::Error in_context(common::Error error, std::string_view context) {
  return std::move(error).context(std::string(context));
}

// Prepares `sql` on the given connection and hands it to `body`; any failure comes
// back under `context`.
template <class Body>
auto run_on(sql::Connection& conn, std::string_view context, std::string_view sql, Body&& body)
    -> std::invoke_result_t<Body, sql::Statement&> {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(in_context(std::move(stmt.error()), context));
  auto result = body(*stmt);
  if (!result) return std::unexpected(in_context(std::move(result.error()), context));
  return result;
}

// An allocation that failed in an operation, under its context.
inline common::Error out_of_memory(std::string_view context) {
  return common::Error::out_of_memory("out of memory").context(std::string(context));
}

// Hands `body` the source's connection: the caller's lease, or one borrowed from the
// pool until `body` returns. No connection comes back under `context`, and so does an
// allocation that fails (std::bad_alloc), as an error out of memory.
template <class Body>
auto with_connection(Source db, std::string_view context, Body&& body)
    -> std::invoke_result_t<Body, sql::Connection&> {
  try {
    if (const Lease* held = db.lease()) return body(**held);
    auto lease = acquire(*db.pool());
    if (!lease) return std::unexpected(in_context(std::move(lease.error()), context));
    return body(**lease);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory(context));
  }
}

// run_on on the source's connection.
template <class Body>
auto run(Source db, std::string_view context, std::string_view sql, Body&& body)
    -> std::invoke_result_t<Body, sql::Statement&> {
  return with_connection(db, context, [&](sql::Connection& conn) { return run_on(conn, context, sql, body); });
}

inline common::Status discard_count(common::Result<std::int64_t> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace quorlan_mcp::db::detail
