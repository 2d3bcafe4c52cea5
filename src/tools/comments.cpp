#include "tools/comments.hpp"

#include <expected>
#include <utility>

#include "quorlan-client/api.hpp"
#include "tools/frame.hpp"

namespace quorlan_mcp::tools::comments {

namespace {

// The add answer is not read; the projection keeps it small.
constexpr std::string_view kAddedCommentFields = "id,text";

}  // namespace

McpResult<std::string> list_comments(const quorlan_client::Client& client, ListCommentsArgs args) {
  // Only the issue itself must be readable: a failed comments request leaves the
  // list empty, and the bundle's warnings are not part of this tool's answer.
  auto bundle = quorlan_client::get_issue_bundle(client, args.issue_id);
  if (!bundle) return std::unexpected(api_error(bundle.error()));
  return to_pretty_json(bundle->comments);
}

McpResult<std::string> add_comment(const quorlan_client::Client& client, AddCommentArgs args) {
  json::Value body = json::Value::object();
  body["text"] = args.text;
  const std::string path = "/api/issues/" + quorlan_client::percent_encode_unreserved(args.issue_id) +
                           "/comments?fields=" + std::string(kAddedCommentFields);
  auto sent = client.post_json_no_content(path, body);
  if (!sent) return std::unexpected(api_error(quorlan_client::ApiError(std::move(sent.error()))));
  return to_pretty_json(ok_object({{"issue_id", args.issue_id}}));
}

}  // namespace quorlan_mcp::tools::comments
