#pragma once
// Reading a "sqlite://" database URL into the options of one connection.
#include <string_view>

#include "common/error.hpp"
#include "db/sqlite.hpp"

namespace quorlan_mcp::db {

// Accepts "sqlite://PATH", "sqlite:PATH" or a bare PATH (":memory:" for an in-memory
// database), followed by "?" and the form-encoded parameters mode (ro, rw, rwc,
// memory), cache (private, shared), immutable (true, false, 1, 0) and vfs. A missing
// database file is created unless the mode is read-only. The error is the parser's
// own message.
common::Result<sql::OpenSpec> parse_sqlite_url(std::string_view url);

}  // namespace quorlan_mcp::db
