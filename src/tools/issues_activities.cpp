/*
 * Collects one issue's change history by asking for fixed-size pages one after another, stops at a
 * short page or once the limit is reached, trims to the limit and prints the entries;
 * get_issue_activities only awaits fetch_issue_activities.
 */
#include "tools/issues_activities.hpp"

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "quorlan-client/api_issues.hpp"
#include "quorlan-client/model.hpp"
#include "tools/tool_result.hpp"
#include "tools/issues.hpp"

namespace quorlan_mcp::tools::issues {

namespace qc = quorlan_client;

ToolTask fetch_issue_activities(const qc::Client& client, const ActivitiesArgs& args) {
  const std::size_t limit = args.limit.value_or(kDefaultActivityLimit);

  std::vector<qc::Activity> collected;
  for (std::size_t skip = 0;; skip += kActivityPageSize) {
    auto page = co_await qc::list_issue_activities(client, args.issue_id, kActivityPageSize, skip);
    if (!page) co_return std::unexpected(api_error(page.error()));

    const std::size_t page_size = page->size();
    collected.insert(collected.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
    // Example: limit 150 reads two full pages of 100, holds 200 and stops; a limit of 0 still
    // fetches one page before stopping.
    if (page_size < kActivityPageSize || collected.size() >= limit) break;
  }
  // The last page can overshoot, as the 200 above, which is cut back to 150.
  if (collected.size() > limit) collected.resize(limit);
  co_return print_result(std::move(collected));
}

ToolTask get_issue_activities(const quorlan_client::Client& client, ActivitiesArgs args) {
  co_return co_await fetch_issue_activities(client, args);
}

}  // namespace quorlan_mcp::tools::issues
