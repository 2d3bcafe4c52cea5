#pragma once
#include <string_view>
#include <vector>

namespace quorlan_mcp::db {

// One migration file compiled into the binary: its file name and its SQL text.
struct EmbeddedMigration {
  std::string_view file_name;
  std::string_view sql;
};

// All migration files, sorted by file name.
const std::vector<EmbeddedMigration>& embedded_migrations();

}  // namespace quorlan_mcp::db
