// The issue link types.
#include "quorlan-client/api_link_types.hpp"

#include <string>

namespace quorlan_client {

ApiResult<std::vector<IssueLinkType>> list_link_types(const Client& client) {
  const std::string path = "/api/issueLinkTypes?fields=" + std::string(kLinkTypeFields);
  return to_api_result(client.get_json<std::vector<IssueLinkType>>(path));
}

}  // namespace quorlan_client
