// Adding a comment to an issue.
#include "quorlan-client/api_comments.hpp"

#include <string>
#include <utility>

namespace quorlan_client {

namespace {

// The add answer is not read; the projection keeps it small.
constexpr std::string_view kAddedCommentFields = "id,text";

}  // namespace

Task<ApiResult<void>> add_comment(const Client& client, std::string_view issue_id, std::string_view text) {
  json::Value body = json::Value::object();
  body["text"] = std::string(text);
  const std::string path =
      "/api/issues/" + percent_encode_unreserved(issue_id) + "/comments?fields=" + std::string(kAddedCommentFields);
  auto sent = co_await client.post_json_no_content(path, body);
  if (!sent) co_return std::unexpected(ApiError(std::move(sent.error())));
  co_return ApiResult<void>{};
}

}  // namespace quorlan_client
