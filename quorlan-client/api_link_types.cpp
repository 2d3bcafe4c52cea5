// The issue link types.
#include "quorlan-client/api_link_types.hpp"

#include <string>

namespace quorlan_client {

// One GET of every link type with the kLinkTypeFields projection, its result passed through
// to_api_result.
Task<ApiResult<std::vector<IssueLinkType>>> list_link_types(const Client& client) {
  const std::string path = "/api/issueLinkTypes?fields=" + std::string(kLinkTypeFields);
  co_return to_api_result(co_await client.get_json<std::vector<IssueLinkType>>(path));
}

}  // namespace quorlan_client
