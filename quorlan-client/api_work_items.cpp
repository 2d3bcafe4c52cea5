// Work items: paths, the add body and its checks.
#include "quorlan-client/api_work_items.hpp"

#include <string>
#include <utility>

namespace quorlan_client {

namespace {

// The answer projection of an added work item (the answer itself is not read).
constexpr std::string_view kAddedWorkItemFields = "date,duration(minutes),author(login),text";

// Percent-encodes the issue id so a "/", "?" or "#" in it cannot change the path; an id such as
// "ABC-12" stays as it is.
std::string work_items_path(std::string_view issue_id) {
  return "/api/issues/" + percent_encode_unreserved(issue_id) + "/timeTracking/workItems";
}

}  // namespace

Task<ApiResult<std::vector<WorkItemFull>>> list_work_items(const Client& client, std::string_view issue_id) {
  // A GET through get_json, tried up to three times on transport failures and 5xx answers.
  const std::string path = work_items_path(issue_id) + "?fields=" + std::string(kWorkItemFullFields);
  auto items = co_await client.get_json<std::vector<WorkItemFull>>(path);
  // Wraps the ClientError as ApiError::Client, so its text is unchanged.
  if (!items) co_return std::unexpected(ApiError(std::move(items.error())));
  co_return std::move(*items);
}

Task<ApiResult<void>> add_work_item(const Client& client, std::string_view issue_id, std::uint32_t minutes,
                                    std::string_view description) {
  if (minutes == 0) co_return std::unexpected(ApiError::message("minutes must be positive"));
  if (description.empty()) co_return std::unexpected(ApiError::message("description is required"));

  json::Value duration = json::Value::object();
  // The minutes are sent as presentation text, not converted: 90 gives "90m", not "1h 30m".
  duration["presentation"] = std::to_string(minutes) + "m";
  json::Value body = json::Value::object();
  body["duration"] = std::move(duration);
  body["text"] = std::string(description);

  // Sent once with no retry, so a failed attempt is never doubled; the field projection only keeps
  // the answer small, and its body is dropped.
  auto sent = co_await client.post_json_no_content(
      work_items_path(issue_id) + "?fields=" + std::string(kAddedWorkItemFields), body);
  if (!sent) co_return std::unexpected(ApiError(std::move(sent.error())));
  co_return ApiResult<void>{};
}

Task<ApiResult<void>> delete_work_item(const Client& client, std::string_view issue_id, std::string_view work_item_id) {
  // The work item id is percent-encoded like the issue id and appended as one more path segment.
  auto sent = co_await client.delete_(work_items_path(issue_id) + "/" + percent_encode_unreserved(work_item_id));
  if (!sent) co_return std::unexpected(ApiError(std::move(sent.error())));
  co_return ApiResult<void>{};
}

}  // namespace quorlan_client
