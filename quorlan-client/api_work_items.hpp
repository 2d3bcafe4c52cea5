#pragma once
// Time tracking of an issue: listing, adding and deleting work items.
#include <cstdint>
#include <string_view>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// The issue's work items with their ids, in the tracker's order.
Task<ApiResult<std::vector<WorkItemFull>>> list_work_items(const Client& client, std::string_view issue_id);

// Records `minutes` of work described by `description`. Refuses zero minutes
// ("minutes must be positive") and an empty description ("description is required")
// before anything is sent; white space alone is a description. One POST, never
// repeated.
Task<ApiResult<void>> add_work_item(const Client& client, std::string_view issue_id, std::uint32_t minutes,
                                    std::string_view description);

// One DELETE of the work item; any 2xx answer is success.
Task<ApiResult<void>> delete_work_item(const Client& client, std::string_view issue_id, std::string_view work_item_id);

}  // namespace quorlan_client
