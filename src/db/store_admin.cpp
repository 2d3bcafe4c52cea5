/*
 * Reads and writes the settings key-value table and the allowlist of logins or emails. Each call
 * runs one constant statement through detail::run on the source's connection, and both write paths
 * are upserts keyed on their unique column.
 */
#include "db/store.hpp"
#include "db/store_support.hpp"

namespace quorlan_mcp::db {
namespace {

using detail::discard_count;
using detail::fetch_all;
using detail::run;

constexpr std::string_view kListSettings = "SELECT key, value FROM settings ORDER BY key";
constexpr std::string_view kSetSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// On a repeat entry only added_by is replaced, so created_at keeps the time of the first insert.
constexpr std::string_view kAddAllowlistEntry =
    "INSERT INTO allowlist (ostrum_login_or_email, added_by, created_at) VALUES (?, ?, ?) "
    "ON CONFLICT(ostrum_login_or_email) DO UPDATE SET added_by = excluded.added_by";
constexpr std::string_view kRemoveAllowlistEntry =
    "DELETE FROM allowlist WHERE ostrum_login_or_email = ?";
constexpr std::string_view kIsAllowlisted = "SELECT 1 FROM allowlist WHERE ostrum_login_or_email = ?";
// SELECT * is fine here because rows decode by column name, not by position.
constexpr std::string_view kListAllowlist = "SELECT * FROM allowlist ORDER BY created_at DESC";

}  // namespace

Result<std::vector<SettingRow>> list_settings(Source db) {
  return run(db, "listing settings", kListSettings,
             [](sql::Statement& stmt) { return fetch_all<SettingRow>(stmt); });
}

// Writing an existing key replaces its value, and the changed-row count is dropped.
Status set_setting(Source db, std::string_view key, std::string_view value) {
  return discard_count(run(db, "setting setting", kSetSetting, [&](sql::Statement& stmt) {
    return stmt.bind(key).bind(value).execute();
  }));
}

Status add_allowlist_entry(Source db, std::string_view entry,
                           std::optional<std::string_view> added_by) {
  // The timestamp comes from the source, not the database, and is bound as created_at.
  const std::int64_t now = db.now();
  return discard_count(run(db, "adding allowlist entry", kAddAllowlistEntry, [&](sql::Statement& stmt) {
    return stmt.bind(entry).bind(added_by).bind(now).execute();
  }));
}

// The row count is discarded, so removing an entry that is not present still succeeds.
Status remove_allowlist_entry(Source db, std::string_view entry) {
  return discard_count(run(db, "removing allowlist entry", kRemoveAllowlistEntry,
                           [&](sql::Statement& stmt) { return stmt.bind(entry).execute(); }));
}

Result<bool> is_allowlisted(Source db, std::string_view login_or_email) {
  return run(db, "checking allowlist", kIsAllowlisted, [&](sql::Statement& stmt) {
    // step() reports whether a row came back, so true means an entry with exactly this text
    // exists.
    return stmt.bind(login_or_email).step();
  });
}

Result<std::vector<AllowlistRow>> list_allowlist(Source db) {
  return run(db, "listing allowlist", kListAllowlist,
             [](sql::Statement& stmt) { return fetch_all<AllowlistRow>(stmt); });
}

}  // namespace quorlan_mcp::db
