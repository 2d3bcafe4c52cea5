#pragma once
// What the pool does to the database file before serving: create it private, and
// switch it to write-ahead logging.
#include "common/error.hpp"
#include "db/sqlite.hpp"

namespace quorlan_mcp::db::detail {

// Creates a missing database file empty and readable by its owner only (0600), so
// that SQLite opens it instead of creating it under the process umask; SQLite gives
// the -journal, -wal and -shm files the mode of the database file. Does nothing for
// an existing file, an in-memory, immutable or read-only database, or a non-unix VFS.
// A failure is left to SQLite's own open to report.
void create_private_file(const sql::OpenSpec& spec);

// Puts a writable file database in WAL mode: readers no longer wait for the writer
// nor take file locks of their own per transaction. The mode is kept in the file.
// In-memory, immutable and read-only databases keep their journal mode. Errors:
// SQLite's own.
common::Status use_write_ahead_log(sql::Connection& conn, const sql::OpenSpec& spec);

}  // namespace quorlan_mcp::db::detail
