#pragma once
// Comments of an issue. They are read with the issue bundle (api_bundle.hpp).
#include <string_view>

#include "quorlan-client/client.hpp"

namespace quorlan_client {

// Adds a comment with `text` as it is. One POST, never repeated; the answer is not read.
Task<ApiResult<void>> add_comment(const Client& client, std::string_view issue_id, std::string_view text);

}  // namespace quorlan_client
