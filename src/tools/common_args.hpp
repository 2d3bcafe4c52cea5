#pragma once
// What the argument types of several tool modules share.
#include <string_view>

namespace quorlan_mcp::tools {

// The description of every `issue_id` argument.
inline constexpr std::string_view kIssueIdDescription =
    "Issue ID, either the readable ID (e.g. `PROJ-123`) or the database ID.";

}  // namespace quorlan_mcp::tools
