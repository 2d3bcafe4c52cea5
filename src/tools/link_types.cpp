// The issue link types tool.
#include <expected>
#include <utility>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"
#include "tools/frame.hpp"
#include "tools/issues.hpp"

namespace quorlan_mcp::tools::issues {

McpResult<std::string> list_link_types(const quorlan_client::Client& client, NoArgs) {
  const std::string path = "/api/issueLinkTypes?fields=" + std::string(quorlan_client::kLinkTypeFields);
  auto types = client.get_json<std::vector<quorlan_client::IssueLinkType>>(path);
  if (!types) return std::unexpected(api_error(quorlan_client::ApiError(std::move(types.error()))));
  return to_pretty_json(*types);
}

}  // namespace quorlan_mcp::tools::issues
