#pragma once
// The change history of one issue, read page by page up to a limit.
#include <cstddef>
#include <cstdint>

#include "tools/issues_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::issues {

inline constexpr std::uint32_t kDefaultActivityLimit = 100;
// Entries asked for by every page request; a shorter page ends the history.
inline constexpr std::size_t kActivityPageSize = 100;

// Reads pages, one after the other, until the history ends or `limit` entries are
// collected, keeps the first `limit` and renders them. `args` stays alive until the
// task ends.
ToolTask fetch_issue_activities(const quorlan_client::Client& client, const ActivitiesArgs& args);

}  // namespace quorlan_mcp::tools::issues
