#pragma once
// Issues: search, their sprints, custom fields and history, writing them, and
// tracker commands.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// One page of the issues the query finds (the query is sent even when empty; `top`
// and `skip` only when given), without their sprints.
Task<ApiResult<std::vector<Issue>>> search_issues(const Client& client, const std::optional<std::string>& query,
                                                  std::optional<std::uint32_t> top, std::optional<std::uint32_t> skip);

// The sprints an issue is in, by id and name.
Task<ApiResult<std::vector<Sprint>>> list_issue_sprints(const Client& client, std::string_view issue_id);

// The issue's custom fields as the tracker describes them.
Task<ApiResult<CustomFieldsOnly>> get_issue_custom_fields(const Client& client, std::string_view issue_id);

// One page of the issue's history: `top` entries from the `skip`-th on.
Task<ApiResult<std::vector<Activity>>> list_issue_activities(const Client& client, std::string_view issue_id,
                                                             std::size_t top, std::size_t skip);

struct NewIssue {
  std::string project_short_name;
  std::string summary;
  std::optional<std::string> description;  // sent when not empty
  std::optional<std::string> issue_type;   // sent trimmed, when something is left
  std::optional<std::string> assignee;     // a login, as issue_type
};

// Checks the summary and the project short name (blank ones are refused: "summary is
// required", "project short name is required"), finds the project's id, then posts
// the issue once.
Task<ApiResult<Issue>> create_issue(const Client& client, const NewIssue& issue);

// Posts the members that are given, as they are (none: an empty object).
Task<ApiResult<Issue>> update_issue(const Client& client, std::string_view issue_id,
                                    const std::optional<std::string>& summary,
                                    const std::optional<std::string>& description);

// One DELETE of the issue; any 2xx answer is success.
Task<ApiResult<void>> delete_issue(const Client& client, std::string_view issue_id);

// Applies a tracker command to the issues, in the order given. One POST, never
// repeated; any 2xx answer is success.
Task<ApiResult<void>> apply_command(const Client& client, std::string_view command,
                                    std::span<const std::string> issue_ids);

}  // namespace quorlan_client
