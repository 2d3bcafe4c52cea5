/*
 * Prepares the database file before serving: creates a missing file owner-only ahead of SQLite,
 * and switches writable file databases to WAL.
 */
#include "db/database_file.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quorlan_mcp::db::detail {
namespace {

bool writable_file(const sql::OpenSpec& spec) {
  return !spec.in_memory && !spec.immutable && (spec.flags & SQLITE_OPEN_READWRITE) != 0;
}

}  // namespace

void create_private_file(const sql::OpenSpec& spec) {
  if (!writable_file(spec) || spec.uri || spec.filename.empty() || (spec.flags & SQLITE_OPEN_CREATE) == 0)
    return;
  if (spec.vfs && !spec.vfs->starts_with("unix")) return;
  // O_EXCL leaves an existing file alone and O_NOFOLLOW refuses a symlink; the descriptor is only
  // closed, and any failure is left to SQLite's own open.
  const int fd = ::open(spec.filename.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

common::Status use_write_ahead_log(sql::Connection& conn, const sql::OpenSpec& spec) {
  if (!writable_file(spec)) return {};
  return conn.exec("PRAGMA journal_mode = WAL");
}

}  // namespace quorlan_mcp::db::detail
