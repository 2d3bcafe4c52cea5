/*
 * Turns the embedded migration files into version-ordered Migration values and applies the pending
 * ones on one pooled connection. run_migrations creates the bookkeeping table, reads its rows and
 * stops on any row marked failed, any recorded version the given set lacks, or any checksum that
 * differs. It then applies each unrecorded migration through apply_one. Each migration commits
 * together with its bookkeeping row in one transaction, so a failure leaves either both or
 * neither.
 */
#include "db/migrate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "db/migrations_embedded.hpp"
#include "db/pool_core.hpp"

namespace quorlan_mcp::db {
namespace {

using common::Result;
using common::Status;

// installed_on holds the pool's store clock, in unix seconds unless PoolOptions gives another
// clock; execution_time holds nanoseconds of steady-clock time.
constexpr const char* kCreateBookkeeping =
    "CREATE TABLE IF NOT EXISTS _qn_migrations (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on INTEGER NOT NULL,\n"
    "    success INTEGER NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time INTEGER NOT NULL\n"
    ")";
constexpr const char* kSelectApplied =
    "SELECT version, success, checksum FROM _qn_migrations ORDER BY version";
constexpr const char* kRecordApplied =
    "INSERT INTO _qn_migrations (version, description, installed_on, success, checksum, "
    "execution_time) VALUES (?, ?, ?, 1, ?, ?)";

struct Applied {
  std::int64_t version = 0;
  bool success = false;
  sql::Bytes checksum;
};

// Reads every bookkeeping row in version order; step() yields false past the last row, and any
// prepare, step or column error ends the whole read.
Result<std::vector<Applied>> read_applied(sql::Connection& conn) {
  auto stmt = conn.prepare(kSelectApplied);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<Applied> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    Applied row;
    auto read = sql::RowReader(*stmt)("version", row.version)("success", row.success)("checksum", row.checksum).finish();
    if (!read) return std::unexpected(std::move(read.error()));
    out.push_back(std::move(row));
  }
}

// Every row is checked for a failure mark before any is matched, so a failed row is reported ahead
// of an unknown version or a changed checksum elsewhere. Known migrations without a row are not
// checked here; they are the pending ones.
Status check_applied(const std::vector<Applied>& applied, std::span<const Migration> known) {
  for (const auto& row : applied) {
    if (!row.success)
      return common::fail("migration " + std::to_string(row.version) +
                          " is recorded as failed; repair the database and remove its row from "
                          "`_qn_migrations`");
  }
  for (const auto& row : applied) {
    auto match = std::find_if(known.begin(), known.end(),
                              [&](const Migration& m) { return m.version == row.version; });
    if (match == known.end())
      return common::fail("migration " + std::to_string(row.version) +
                          " was previously applied but is missing from this program");
    // The stored blob must equal the digest byte for byte and in length, so a shorter or longer
    // blob fails too.
    if (!std::equal(row.checksum.begin(), row.checksum.end(), match->checksum.begin(),
                    match->checksum.end()))
      return common::fail("migration " + std::to_string(row.version) +
                          " was previously applied but has been modified (checksum mismatch)");
  }
  return {};
}

Status apply_one(sql::Connection& conn, const Migration& migration, std::int64_t installed_on) {
  // BEGIN IMMEDIATE takes SQLite's write lock at once rather than at the first write, so the
  // migration and its row are written under one lock.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return begun;
  const auto started = std::chrono::steady_clock::now();
  // Only the migration's own SQL is timed; the bookkeeping insert and the commit are not.
  Status done = conn.exec(migration.sql);
  if (done) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - started);
    auto stmt = conn.prepare(kRecordApplied);
    if (!stmt) {
      done = std::unexpected(std::move(stmt.error()));
    } else {
      stmt->bind(migration.version)
          .bind(migration.description)
          .bind(installed_on)
          .bind(std::span<const std::uint8_t>(migration.checksum))
          .bind(static_cast<std::int64_t>(elapsed.count()));
      if (auto recorded = stmt->execute(); !recorded) done = std::unexpected(std::move(recorded.error()));
    }
  }
  // COMMIT runs only when the SQL and its row both succeeded; a failed COMMIT falls into the
  // rollback below like any other failure.
  if (done) done = conn.exec("COMMIT");
  if (!done) {
    // in_transaction guards the ROLLBACK, since the transaction may already have ended; the
    // rollback's own error is dropped so that the original error is returned, with the version and
    // description as context.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(done.error()).context(
        "applying migration " + std::to_string(migration.version) + " (" + migration.description + ")"));
  }
  return {};
}

}  // namespace

// Example: "0012_add_user_index.sql" loses ".sql" and splits at the first underscore into "0012"
// (version 12) and "add_user_index", which becomes "add user index". A stem with no underscore, or
// with nothing after it, is rejected.
Result<Migration> make_migration(std::string_view file_name, std::string_view sql) {
  std::string_view stem = file_name;
  if (stem.ends_with(".sql")) stem.remove_suffix(4);
  const auto underscore = stem.find('_');
  const std::string_view digits = stem.substr(0, underscore);
  Migration out;
  // end must reach the last digit, so "12a_x" fails; a number too large for int64 makes ec
  // non-zero and fails too.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.version);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      underscore == std::string_view::npos || underscore + 1 == stem.size())
    return common::fail("invalid migration file name: " + std::string(file_name) +
                        " (expected <version>_<description>.sql)");
  out.description = std::string(stem.substr(underscore + 1));
  std::replace(out.description.begin(), out.description.end(), '_', ' ');
  out.sql = std::string(sql);
  // The checksum covers the raw SQL text, so any changed byte in a shipped file, whitespace
  // included, makes check_applied refuse the database.
  out.checksum = sha384(sql);
  return out;
}

// Sorts by version rather than by file name, since "10_x" sorts before "9_x" as a name. Equal
// versions, such as "1_a" and "0001_b", are rejected.
Result<std::vector<Migration>> embedded_migration_set() {
  std::vector<Migration> out;
  for (const auto& file : embedded_migrations()) {
    auto migration = make_migration(file.file_name, file.sql);
    if (!migration) return std::unexpected(std::move(migration.error()));
    out.push_back(std::move(*migration));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i].version == out[i - 1].version)
      return common::fail("two migrations share version " + std::to_string(out[i].version));
  return out;
}

// One lease is held for the whole run, so every migration uses the same connection; it returns to
// the pool when the function ends.
Status run_migrations(const Pool& pool, std::span<const Migration> migrations) {
  auto lease = acquire(pool);
  if (!lease) return std::unexpected(std::move(lease.error()));
  sql::Connection& conn = **lease;
  if (auto created = conn.exec(kCreateBookkeeping); !created) return created;
  auto applied = read_applied(conn);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (auto checked = check_applied(*applied, migrations); !checked) return checked;

  // A migration is pending when no bookkeeping row has its version. Sorting the pointers keeps
  // version order even when the caller's span is unordered.
  std::vector<const Migration*> pending;
  for (const auto& migration : migrations) {
    const bool done = std::any_of(applied->begin(), applied->end(),
                                  [&](const Applied& a) { return a.version == migration.version; });
    if (!done) pending.push_back(&migration);
  }
  std::sort(pending.begin(), pending.end(), [](auto* a, auto* b) { return a->version < b->version; });
  for (const Migration* migration : pending)
    if (auto ok = apply_one(conn, *migration, pool.now()); !ok) return ok;
  return {};
}

Status run_migrations(const Pool& pool) {
  auto set = embedded_migration_set();
  if (!set) return std::unexpected(std::move(set.error()));
  return run_migrations(pool, *set);
}

}  // namespace quorlan_mcp::db
