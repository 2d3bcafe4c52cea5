#pragma once
// The kinds of links between issues.
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// Issue link types, in the tracker's order.
Task<ApiResult<std::vector<IssueLinkType>>> list_link_types(const Client& client);

}  // namespace quorlan_client
