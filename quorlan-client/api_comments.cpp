// Adding a comment to an issue.
#include "quorlan-client/api_comments.hpp"

#include <string>
#include <utility>

namespace quorlan_client {

namespace {

// The add answer is not read; the projection keeps it small.
constexpr std::string_view kAddedCommentFields = "id,text";

}  // namespace

ApiResult<void> add_comment(const Client& client, std::string_view issue_id, std::string_view text) {
  json::Value body = json::Value::object();
  body["text"] = std::string(text);
  const std::string path =
      "/api/issues/" + percent_encode_unreserved(issue_id) + "/comments?fields=" + std::string(kAddedCommentFields);
  auto sent = client.post_json_no_content(path, body);
  if (!sent) return std::unexpected(ApiError(std::move(sent.error())));
  return {};
}

}  // namespace quorlan_client
