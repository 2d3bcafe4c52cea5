#include "tools/comments.hpp"

#include <expected>
#include <utility>

#include "quorlan-client/api_bundle.hpp"
#include "quorlan-client/api_comments.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::comments {

McpResult<std::string> list_comments(const quorlan_client::Client& client, ListCommentsArgs args) {
  // Only the issue itself must be readable: a failed comments request leaves the
  // list empty, and the bundle's warnings are not part of this tool's answer.
  auto bundle = quorlan_client::get_issue_bundle(client, args.issue_id);
  if (!bundle) return std::unexpected(api_error(bundle.error()));
  return to_pretty_json(bundle->comments);
}

McpResult<std::string> add_comment(const quorlan_client::Client& client, AddCommentArgs args) {
  auto sent = quorlan_client::add_comment(client, args.issue_id, args.text);
  if (!sent) return std::unexpected(api_error(sent.error()));
  return to_pretty_json(ok_object({{"issue_id", args.issue_id}}));
}

}  // namespace quorlan_mcp::tools::comments
