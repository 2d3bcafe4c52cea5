#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace quorlan_mcp::web {

// The authenticated caller of one /mcp request, copied from its access-token row.
struct Principal {
  std::int64_t user_id = 0;
  std::string client_id;
  std::optional<std::string> scope;
};

}  // namespace quorlan_mcp::web
