// The issue bundle: the issue and, best effort, its comments, work items, sprints
// and links.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "quorlan-client/api_bundle.hpp"

namespace quorlan_client {

namespace {

// Runs one secondary request: its list on success, else the request's error.
template <class T>
Task<std::optional<ClientError>> read_part(const Client& client, const std::string& path, std::vector<T>& out) {
  auto read = co_await client.get_json<std::vector<T>>(path);
  if (!read) co_return std::move(read.error());
  out = std::move(*read);
  co_return std::nullopt;
}

// The same, a failure left as one warning line.
template <class T>
Task<void> fill_part(const Client& client, const std::string& path, std::string_view label, std::vector<T>& out,
                     std::vector<std::string>& warnings) {
  const std::optional<ClientError> failed = co_await read_part(client, path, out);
  if (failed) warnings.push_back(std::string(label) + ": " + failed->to_string());
}

}  // namespace

Task<ApiResult<IssueBundle>> get_issue_bundle(const Client& client, std::string_view issue_id, BundleNeeds needs) {
  const std::string issue_path = "/api/issues/" + percent_encode_unreserved(issue_id);

  // A large issue is decoded on the client's decoder, like every large answer.
  auto issue = co_await client.get_json<Issue>(issue_path + "?fields=" + std::string(kIssueBundleFields));
  if (!issue) co_return std::unexpected(ApiError(std::move(issue.error())));

  IssueBundle bundle;
  bundle.issue = std::move(*issue);
  const std::string comments_path = issue_path + "/comments?fields=" + std::string(kCommentFields);
  if (needs == BundleNeeds::Comments) {
    std::optional<ClientError> failed = co_await read_part(client, comments_path, bundle.comments);
    if (failed) co_return std::unexpected(ApiError(std::move(*failed)));
  } else {
    co_await fill_part(client, comments_path, "comments", bundle.comments, bundle.warnings);
  }
  co_await fill_part(client, issue_path + "/timeTracking/workItems?fields=" + std::string(kWorkItemFields),
                     "work items", bundle.work_items, bundle.warnings);
  co_await fill_part(client, issue_path + "/sprints?fields=" + std::string(kSprintBundleFields), "sprints",
                     bundle.sprints, bundle.warnings);

  // Links: the answer as raw entries, then each entry on its own, so that one bad
  // entry costs only itself.
  auto entries =
      co_await client.get_json<std::vector<json::Value>>(issue_path + "/links?fields=" + std::string(kIssueLinkFields));
  if (!entries) {
    bundle.warnings.push_back("links: " + entries.error().to_string());
    co_return bundle;
  }
  for (std::size_t index = 0; index < entries->size(); ++index) {
    auto link = json::from_value<IssueLink>(std::move((*entries)[index]));
    if (link) {
      bundle.links.push_back(std::move(*link));
    } else {
      bundle.warnings.push_back("links: skipped entry " + std::to_string(index) + ": " + link.error().to_string());
    }
  }
  co_return bundle;
}

json::Value serialize_bundle(const IssueBundle& bundle) { return json::to_value(bundle); }

}  // namespace quorlan_client
