#include "tools/comments.hpp"

#include <expected>
#include <utility>

#include "quorlan-client/api_bundle.hpp"
#include "quorlan-client/api_comments.hpp"
#include "tools/tool_result.hpp"

namespace quorlan_mcp::tools::comments {

ToolTask list_comments(const quorlan_client::Client& client, ListCommentsArgs args) {
  // The comments are the answer: a failed comments request fails the call, where it
  // would leave an empty list that reads as none.
  auto bundle =
      co_await quorlan_client::get_issue_bundle(client, args.issue_id, quorlan_client::BundleNeeds::Comments);
  if (!bundle) co_return std::unexpected(api_error(bundle.error()));
  co_return print_result(std::move(bundle->comments));
}

ToolTask add_comment(const quorlan_client::Client& client, AddCommentArgs args) {
  auto sent = co_await quorlan_client::add_comment(client, args.issue_id, args.text);
  if (!sent) co_return std::unexpected(api_error(sent.error()));
  co_return to_pretty_json(ok_object({{"issue_id", args.issue_id}}));
}

}  // namespace quorlan_mcp::tools::comments
