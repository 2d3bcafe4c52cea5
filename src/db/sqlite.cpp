#include "db/sqlite.hpp"

#include <utility>

namespace quorlan_mcp::db::sql {
namespace {

using common::Result;

// Names a storage class for error text; any code outside the four listed, SQLITE_NULL included,
// reads as "NULL".
const char* storage_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// SQLite's message and extended code; SQLITE_NOMEM marks the error out of memory.
common::Error coded_error(std::string message, int code) {
  // The code is appended to the text, e.g. "database is locked (code 5)".
  message += " (code " + std::to_string(code) + ")";
  // The low byte of an extended code is its primary code, so extended variants of SQLITE_NOMEM are
  // classed as out of memory too.
  if ((code & 0xff) == SQLITE_NOMEM) return common::Error::out_of_memory(std::move(message));
  return common::Error(std::move(message));
}

// Reads the connection's latest message and extended code, so it must run right after the failing
// call, before another call on the same connection replaces them.
common::Error connection_error(sqlite3* db) { return coded_error(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      next_param_(other.next_param_),
      bind_error_(std::move(other.bind_error_)) {}

// A moved-from statement has a null handle and does nothing here. Resetting and clearing bindings
// leaves the cached handle fresh for the next prepare of the same text; the handle itself stays in
// the cache.
Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

common::Error Statement::error_here() const { return connection_error(sqlite3_db_handle(stmt_)); }

// Each bind takes the next position even when it fails, so later binds keep their intended
// positions; only the first failure is kept, and step returns it.
Statement& Statement::bind(std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, next_param_++, value) != SQLITE_OK && !bind_error_)
    bind_error_ = connection_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would store as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need not outlive the call.
  if (sqlite3_bind_text64(stmt_, next_param_++, data, text.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK &&
      !bind_error_)
    bind_error_ = connection_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(std::span<const std::uint8_t> blob) {
  // A zero-length blob still needs a non-null pointer, or SQLite stores NULL.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = blob.empty() ? &kEmpty : blob.data();
  if (sqlite3_bind_blob64(stmt_, next_param_++, data, blob.size(), SQLITE_TRANSIENT) != SQLITE_OK &&
      !bind_error_)
    bind_error_ = connection_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(std::nullopt_t) {
  if (sqlite3_bind_null(stmt_, next_param_++) != SQLITE_OK && !bind_error_)
    bind_error_ = connection_error(sqlite3_db_handle(stmt_));
  return *this;
}

Result<bool> Statement::step() {
  if (bind_error_) return std::unexpected(*bind_error_);
  // next_param_ is one past the last bound position: a statement with 3 placeholders and 2 binds
  // has next_param_ 3 and fails with "statement expects 3 parameters, got 2" before running.
  if (next_param_ - 1 != sqlite3_bind_parameter_count(stmt_))
    return common::fail("statement expects " + std::to_string(sqlite3_bind_parameter_count(stmt_)) +
                        " parameters, got " + std::to_string(next_param_ - 1));
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    // Any other result code becomes the connection's message and extended code.
    default: return std::unexpected(error_here());
  }
}

Result<std::int64_t> Statement::execute() {
  // Rows a statement returns are stepped over and discarded until SQLITE_DONE.
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  // sqlite3_changes64 counts the rows of the most recently completed INSERT, UPDATE or DELETE on
  // this connection.
  return static_cast<std::int64_t>(sqlite3_changes64(sqlite3_db_handle(stmt_)));
}

// ---- RowReader ----

std::optional<int> RowReader::locate(std::string_view column, int expected, bool nullable) {
  // After the first kept error, every later read is skipped and leaves its output untouched.
  if (error_) return std::nullopt;
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    // Matches the name SQLite reports for the column (its AS alias when one is given); the first
    // column with that name wins.
    if (column != sqlite3_column_name(stmt_, i)) continue;
    const int type = sqlite3_column_type(stmt_, i);
    if (type == expected || (nullable && type == SQLITE_NULL)) return i;
    // Reading an integer column named expires_at into a string keeps "error decoding column
    // `expires_at`: expected TEXT, found INTEGER".
    error_ = "error decoding column `" + std::string(column) + "`: expected " +
             storage_name(expected) + (nullable ? " or NULL" : "") + ", found " + storage_name(type);
    return std::nullopt;
  }
  error_ = "no column found for name: " + std::string(column);
  return std::nullopt;
}

RowReader& RowReader::operator()(std::string_view column, std::int64_t& out) {
  if (auto i = locate(column, SQLITE_INTEGER, false)) out = sqlite3_column_int64(stmt_, *i);
  return *this;
}

RowReader& RowReader::operator()(std::string_view column, bool& out) {
  // Any nonzero integer reads as true.
  if (auto i = locate(column, SQLITE_INTEGER, false)) out = sqlite3_column_int64(stmt_, *i) != 0;
  return *this;
}

RowReader& RowReader::operator()(std::string_view column, std::string& out) {
  if (auto i = locate(column, SQLITE_TEXT, false)) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *i));
    // The length is read after sqlite3_column_text, as SQLite requires for a correct byte count,
    // so embedded zero bytes are kept.
    out.assign(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i)));
  }
  return *this;
}

RowReader& RowReader::operator()(std::string_view column, Bytes& out) {
  if (auto i = locate(column, SQLITE_BLOB, false)) {
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *i));
    // A zero-length blob gives a null pointer and a length of zero, so nothing is copied and the
    // output ends empty.
    out.assign(data, data + sqlite3_column_bytes(stmt_, *i));
  }
  return *this;
}

RowReader& RowReader::operator()(std::string_view column, std::optional<std::int64_t>& out) {
  if (auto i = locate(column, SQLITE_INTEGER, true)) {
    // locate has already accepted NULL, so the type is checked again to choose between reset and a
    // value.
    if (sqlite3_column_type(stmt_, *i) == SQLITE_NULL) out.reset();
    else out = sqlite3_column_int64(stmt_, *i);
  }
  return *this;
}

RowReader& RowReader::operator()(std::string_view column, std::optional<std::string>& out) {
  if (auto i = locate(column, SQLITE_TEXT, true)) {
    if (sqlite3_column_type(stmt_, *i) == SQLITE_NULL) {
      out.reset();
    } else {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *i));
      out.emplace(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, *i)));
    }
  }
  return *this;
}

RowReader& RowReader::operator()(std::string_view column, std::optional<Bytes>& out) {
  if (auto i = locate(column, SQLITE_BLOB, true)) {
    if (sqlite3_column_type(stmt_, *i) == SQLITE_NULL) {
      out.reset();
    } else {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *i));
      out.emplace(data, data + sqlite3_column_bytes(stmt_, *i));
    }
  }
  return *this;
}

common::Status RowReader::finish() const {
  // Carries only the first failure; success when every read matched.
  if (error_) return common::fail(*error_);
  return {};
}

// ---- Connection ----

namespace {

// The library's allocation statistics take one process-wide mutex on every
// allocation, which connections on several threads then wait for; nothing reads
// them. Set once, before the library's first use.
void configure_library() {
  // A function-local static runs its initializer exactly once, even across threads; sqlite3_config
  // only takes effect before the library is initialized, so its result is ignored.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(const OpenSpec& spec) {
  configure_library();
  sqlite3* raw = nullptr;
  // SQLITE_OPEN_NOMUTEX gives the connection no mutex of its own, so each connection must be used
  // by one thread at a time.
  const int flags = spec.flags | SQLITE_OPEN_NOMUTEX | (spec.uri ? SQLITE_OPEN_URI : 0);
  const int rc = sqlite3_open_v2(spec.filename.c_str(), &raw, flags,
                                 spec.vfs ? spec.vfs->c_str() : nullptr);
  // sqlite3_open_v2 may hand back a handle even when it fails, and that handle still has to be
  // closed; wrapping it first lets the destructor close it on every return path.
  auto conn = std::make_unique<Connection>(raw);  // owns `raw` even on failure
  if (rc != SQLITE_OK) {
    // A null handle means SQLite could not allocate one.
    if (raw == nullptr) return std::unexpected(common::Error::out_of_memory("out of memory opening the database"));
    return std::unexpected(connection_error(raw));
  }
  // Extended codes are switched on so that every later error carries the code coded_error
  // inspects.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, spec.busy_timeout_ms);
  if (auto set = conn->exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL"); !set)
    return std::unexpected(set.error());
  return conn;
}

Connection::~Connection() {
  // Cached statements are finalized first; sqlite3_close_v2 would otherwise keep the connection
  // alive until they were.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // The cache is keyed by exact text, so texts that differ only in spacing are prepared
  // separately. The returned Statement refers to the cached handle without owning it.
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end()) return Statement(found->second);
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of the text is compiled; any text after it is ignored.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    // On failure the handle is usually null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    return std::unexpected(connection_error(db_));
  }
  cache_.emplace(std::string(sql), stmt);
  return Statement(stmt);
}

common::Status Connection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Prefers the message sqlite3_exec produced and falls back to the generic text for the result
  // code; sqlite3_free of null does nothing.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(coded_error(std::move(text), sqlite3_extended_errcode(db_)));
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, Mode mode) {
  // Only begins when BEGIN succeeds, so every Transaction object stands for an open transaction.
  if (auto begun = conn.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !begun)
    return std::unexpected(std::move(begun.error()));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

// in_transaction guards against issuing ROLLBACK when SQLite has already ended the transaction on
// its own after a failed statement.
Transaction::~Transaction() {
  // A failed rollback leaves the transaction open; the pool then drops the connection.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

common::Status Transaction::commit() {
  // A committed or moved-from transaction has a null connection.
  if (conn_ == nullptr) return common::fail("transaction already ended");
  // A failed COMMIT, such as a busy database, keeps conn_ set, so the destructor rolls back.
  if (auto committed = conn_->exec("COMMIT"); !committed) return committed;
  conn_ = nullptr;
  return {};
}

}  // namespace quorlan_mcp::db::sql
