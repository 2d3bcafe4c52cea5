#pragma once
// Tracker operations shared by several tools, built on the Client's request
// primitives. They are free functions taking the Client as their first argument
// (`list_projects(client)`), so the HTTP layer stays free of the model; each returns
// its result or an ApiError and logs nothing.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// Projects, in the tracker's order.
ApiResult<std::vector<Project>> list_projects(const Client& client);
// The first project whose short name equals `short_name` byte for byte; otherwise
// "project '{}' not found". Each lookup reads the whole project list.
ApiResult<Project> get_project(const Client& client, std::string_view short_name);
// The id of that project.
ApiResult<std::string> resolve_project(const Client& client, std::string_view short_name);

// Agile boards, in the tracker's order.
ApiResult<std::vector<AgileBoard>> list_agile_boards(const Client& client);

// Applies a tracker command to the issues, in the order given. One POST, never
// repeated; any 2xx answer is success.
ApiResult<void> apply_command(const Client& client, std::string_view command,
                              std::span<const std::string> issue_ids);

// Everything shown about one issue. Only the issue is essential: each other part that
// cannot be read is left empty and explained by one line of `warnings`.
struct IssueBundle {
  Issue issue;
  std::vector<IssueComment> comments;
  std::vector<WorkItem> work_items;
  std::vector<Sprint> sprints;
  std::vector<IssueLink> links;
  std::vector<std::string> warnings;

  static constexpr std::string_view json_name = "IssueBundle";
  static constexpr auto json_members = std::tuple{
      json::member("issue", &IssueBundle::issue),
      json::member("comments", &IssueBundle::comments),
      json::member("workItems", &IssueBundle::work_items),
      json::member("sprints", &IssueBundle::sprints),
      json::member("links", &IssueBundle::links),
      json::member("warnings", &IssueBundle::warnings),
  };
};

// Five GETs, one after another: the issue (its failure fails the operation), then its
// comments, work items, sprints and links. A link entry that does not read is
// skipped with its own warning line.
ApiResult<IssueBundle> get_issue_bundle(const Client& client, std::string_view issue_id);
// The written form: issue, comments, workItems, sprints, links, warnings.
json::Value serialize_bundle(const IssueBundle& bundle);

// The attachments of an issue.
ApiResult<std::vector<Attachment>> list_attachments(const Client& client, std::string_view issue_id);
// Uploads the regular file at `path` as a new attachment named after the path's final
// component; returns the attachments the tracker created. The file is read before
// anything is sent ("read {}: {}"), and never beyond the size it had when opened.
ApiResult<std::vector<Attachment>> upload_attachment(const Client& client, std::string_view issue_id,
                                                     std::string_view path);
// Uploads `content`, read by the caller from the file at `path`, as upload_attachment
// would upload that file.
ApiResult<std::vector<Attachment>> upload_attachment_content(const Client& client, std::string_view issue_id,
                                                             std::string_view path, std::string_view content);

// The final component of a path as the upload names the file, or nothing when the
// path has no ordinary final component (empty, the root, "." or "..").
std::optional<std::string> upload_file_name(std::string_view path);

}  // namespace quorlan_client
