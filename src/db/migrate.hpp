#pragma once
// The schema migrations compiled into the program and the runner that applies them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "db/pool.hpp"
#include "db/sha384.hpp"

namespace quorlan_mcp::db {

struct Migration {
  std::int64_t version = 0;
  std::string description;
  std::string sql;
  Sha384Digest checksum{};  // SHA-384 of the SQL text's bytes
};

// A migration from a file named "<version>_<description>.sql" ("0001_initial.sql" is
// version 1, "initial"; further underscores in the description become spaces).
common::Result<Migration> make_migration(std::string_view file_name, std::string_view sql);

// The embedded migrations in version order.
common::Result<std::vector<Migration>> embedded_migration_set();

// Creates the bookkeeping table `_qn_migrations` when missing, checks what it records
// (a migration recorded as failed, a recorded version not in `migrations`, or a
// recorded checksum that differs are errors), then applies each pending migration in
// version order, each in its own transaction, recording version, description,
// success, checksum and execution time.
common::Status run_migrations(const Pool& pool, std::span<const Migration> migrations);
// The same with the embedded set.
common::Status run_migrations(const Pool& pool);

}  // namespace quorlan_mcp::db
