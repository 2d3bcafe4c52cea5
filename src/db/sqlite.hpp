#pragma once
// Thin RAII layer over the sqlite3 C API for the store's own use: a connection with a
// cache of prepared statements, a borrowed statement with positional binds, and a
// strict row reader. Nothing here throws; failures are error values.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"

namespace quorlan_mcp::db::sql {

using Bytes = std::vector<std::uint8_t>;

// How to open one connection; built from the database URL.
struct OpenSpec {
  std::string filename;  // a path, or a "file:" URI when `uri` is set
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  bool uri = false;
  std::optional<std::string> vfs;
  bool in_memory = false;
  bool immutable = false;  // opened with "immutable=1": never written, no locks
  int busy_timeout_ms = 5000;
};

// A prepared statement borrowed from a connection's cache. Binds go to the next
// positional parameter; destruction resets it for the next user.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  Statement& bind(std::int64_t value);
  Statement& bind(std::string_view text);
  Statement& bind(const char* text) { return bind(std::string_view(text)); }
  Statement& bind(const std::string& text) { return bind(std::string_view(text)); }
  Statement& bind(std::span<const std::uint8_t> blob);
  Statement& bind(const Bytes& blob) { return bind(std::span<const std::uint8_t>(blob)); }
  Statement& bind(std::nullopt_t);
  template <class T>
  Statement& bind(const std::optional<T>& value) {
    return value ? bind(*value) : bind(std::nullopt);
  }

  // Advances to the next row: true when a row is there, false when done.
  common::Result<bool> step();
  // Runs to completion; the number of rows the statement changed.
  common::Result<std::int64_t> execute();

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  common::Error error_here() const;
  sqlite3_stmt* stmt_;
  int next_param_ = 1;
  std::optional<common::Error> bind_error_;
};

// Reads columns of the current row by name. Each column must hold exactly the storage
// type of its field (NULL only for optional fields); the first failure is kept and
// later reads are skipped.
class RowReader {
 public:
  explicit RowReader(const Statement& stmt) : stmt_(stmt.handle()) {}

  RowReader& operator()(std::string_view column, std::int64_t& out);
  RowReader& operator()(std::string_view column, bool& out);
  RowReader& operator()(std::string_view column, std::string& out);
  RowReader& operator()(std::string_view column, Bytes& out);
  RowReader& operator()(std::string_view column, std::optional<std::int64_t>& out);
  RowReader& operator()(std::string_view column, std::optional<std::string>& out);
  RowReader& operator()(std::string_view column, std::optional<Bytes>& out);

  common::Status finish() const;

 private:
  // The column's index when it exists and holds `expected` (or NULL when allowed).
  std::optional<int> locate(std::string_view column, int expected, bool nullable);
  sqlite3_stmt* stmt_;
  std::optional<std::string> error_;
};

// One open database connection. Every connection enforces foreign keys, waits
// busy_timeout_ms on a locked database, and syncs with synchronous=NORMAL: in WAL
// mode a commit survives a crash of the process; only a power loss or an operating
// system crash may lose the last commits, never the database's consistency.
class Connection {
 public:
  static common::Result<std::unique_ptr<Connection>> open(const OpenSpec& spec);
  // Takes ownership of an opened handle.
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The cached prepared statement of this constant text. It is shared: one borrower
  // of a given text at a time per connection.
  common::Result<Statement> prepare(std::string_view sql);
  // Runs a text of one or more statements without parameters.
  common::Status exec(const std::string& sql);
  // True while a transaction is open on this connection.
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

 private:
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A transaction on one connection, rolled back unless committed. Deferred takes its
// locks at the first statement: reads see one snapshot. Immediate takes the write
// lock at once, so that a read-then-write sequence cannot fail half-way because
// another connection wrote first; a locked database is waited for up to the busy
// timeout. The connection must outlive the transaction.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };

  // Errors: SQLite's own (a transaction already open, the database locked).
  static common::Result<Transaction> begin(Connection& conn, Mode mode = Mode::Deferred);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // Ends the transaction; on failure it stays open and is rolled back at destruction.
  common::Status commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;  // null once committed or moved from
};

}  // namespace quorlan_mcp::db::sql
