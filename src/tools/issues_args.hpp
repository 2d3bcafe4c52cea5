/*
 * Every tool's argument record pairs its C++ members with a json_members table giving the JSON
 * key, the member, whether it is required or defaulted, and the description shown to callers.
 * Defaulted members are all std::optional and required ones are all std::string, so an absent
 * optional argument stays apart from an empty string.
 */
#pragma once
// Argument types of the issue tools.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"
#include "tools/common_args.hpp"

namespace quorlan_mcp::tools::issues {

// The three optionals go straight to the client's search_issues as query, top and skip, and each
// issue found then gets its sprints filled in before printing.
struct SearchIssuesArgs {
  std::optional<std::string> query;
  std::optional<std::uint32_t> top;
  // Together with top it pages through results: top 20 with skip 40 asks for the third page of
  // twenty.
  std::optional<std::uint32_t> skip;

  static constexpr std::string_view json_name = "SearchIssuesArgs";
  static constexpr auto json_members = std::tuple{
      json::member("query", &SearchIssuesArgs::query, json::defaulted,
                   "Quorlan search query, e.g. `project: PROJ State: Open #Unresolved`.\n"
                   "Defaults to all visible issues when empty."),
      json::member("top", &SearchIssuesArgs::top, json::defaulted, "Maximum number of issues to return."),
      json::member("skip", &SearchIssuesArgs::skip, json::defaulted,
                   "Number of issues to skip (for paging)."),
  };
};

// get_issue passes issue_id to the bundle fetch and prints the whole bundle it gets back.
struct GetIssueArgs {
  std::string issue_id;

  static constexpr std::string_view json_name = "GetIssueArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &GetIssueArgs::issue_id, json::required, kIssueIdDescription),
  };
};

// create_issue moves each member into the client's NewIssue, so this record's strings are moved
// from once the call starts.
struct CreateIssueArgs {
  // A short name such as `PROJ`, not a database ID.
  std::string project_short_name;
  std::string summary;
  std::optional<std::string> description;
  std::optional<std::string> issue_type;
  std::optional<std::string> assignee;

  static constexpr std::string_view json_name = "CreateIssueArgs";
  static constexpr auto json_members = std::tuple{
      json::member("project_short_name", &CreateIssueArgs::project_short_name, json::required,
                   "Project short name the issue belongs to (e.g. `PROJ`)."),
      json::member("summary", &CreateIssueArgs::summary, json::required, "Issue summary (title)."),
      json::member("description", &CreateIssueArgs::description, json::defaulted,
                   "Issue description (Markdown)."),
      json::member("issue_type", &CreateIssueArgs::issue_type, json::defaulted,
                   "Optional issue Type (e.g. `Bug`, `Task`)."),
      json::member("assignee", &CreateIssueArgs::assignee, json::defaulted, "Optional assignee login."),
  };
};

// Only summary and description change through this record; state, assignee and the other fields go
// through ApplyCommandArgs' command.
struct UpdateIssueArgs {
  std::string issue_id;
  // update_issue hands both optionals to the client as they came, so an omitted one arrives there
  // as std::nullopt.
  std::optional<std::string> summary;
  std::optional<std::string> description;

  static constexpr std::string_view json_name = "UpdateIssueArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &UpdateIssueArgs::issue_id, json::required, kIssueIdDescription),
      json::member("summary", &UpdateIssueArgs::summary, json::defaulted, "New summary (title)."),
      json::member("description", &UpdateIssueArgs::description, json::defaulted,
                   "New description (Markdown)."),
  };
};

struct DeleteIssueArgs {
  std::string issue_id;

  static constexpr std::string_view json_name = "DeleteIssueArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &DeleteIssueArgs::issue_id, json::required, kIssueIdDescription),
  };
};

// apply_command wraps issue_id in a one-element array, since the client call takes a list of issue
// IDs.
struct ApplyCommandArgs {
  std::string issue_id;
  std::string command;

  static constexpr std::string_view json_name = "ApplyCommandArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &ApplyCommandArgs::issue_id, json::required, kIssueIdDescription),
      json::member("command", &ApplyCommandArgs::command, json::required,
                   "The Quorlan command to apply, e.g. `State Fixed`, `Assignee me`,\n"
                   "`Priority Critical tag regression`, `Estimation 2h`. This is the way to\n"
                   "change state, assignee, priority, type, estimation, tags, and links."),
  };
};

struct ActivitiesArgs {
  std::string issue_id;
  // Absent means kDefaultActivityLimit (100); pages of kActivityPageSize are fetched until this
  // many entries are held or the history ends.
  std::optional<std::uint32_t> limit;

  static constexpr std::string_view json_name = "ActivitiesArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &ActivitiesArgs::issue_id, json::required, kIssueIdDescription),
      json::member("limit", &ActivitiesArgs::limit, json::defaulted,
                   "Maximum number of activity entries to return."),
  };
};

// Shared by list_issue_custom_fields and list_issue_attachments.
struct IssueIdArgs {
  std::string issue_id;

  static constexpr std::string_view json_name = "IssueIdArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &IssueIdArgs::issue_id, json::required, kIssueIdDescription),
  };
};

// The rule of exactly one of file_path or content, and filename only with content, is stated to
// callers in the descriptions; the record itself holds all three as independent optionals.
struct AddAttachmentArgs {
  std::string issue_id;
  std::optional<std::string> file_path;
  std::optional<json::Text> content;  // shared with a mapped body when large
  std::optional<std::string> filename;

  static constexpr std::string_view json_name = "AddAttachmentArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &AddAttachmentArgs::issue_id, json::required, kIssueIdDescription),
      json::member("file_path", &AddAttachmentArgs::file_path, json::defaulted,
                   "Path to a local file to upload (primary input). Mutually exclusive with\n"
                   "`content`; provide exactly one. The file's name (and thus extension, from\n"
                   "which Quorlan infers the MIME type) is taken from this path."),
      json::member("content", &AddAttachmentArgs::content, json::defaulted,
                   "Base64-encoded file bytes to upload. Mutually exclusive with `file_path`;\n"
                   "provide exactly one. Requires `filename`."),
      json::member("filename", &AddAttachmentArgs::filename, json::defaulted,
                   "File name to store the attachment under when uploading via `content`. Its\n"
                   "extension drives the MIME type Quorlan infers. Required with `content`;\n"
                   "ignored for `file_path` (the path's own file name is used)."),
  };
};

// Shared by get_issue_attachment and delete_issue_attachment.
struct AttachmentIdArgs {
  // The attachment is addressed within its issue, so both IDs are required.
  std::string issue_id;
  std::string attachment_id;

  static constexpr std::string_view json_name = "AttachmentIdArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &AttachmentIdArgs::issue_id, json::required, kIssueIdDescription),
      json::member("attachment_id", &AttachmentIdArgs::attachment_id, json::required,
                   "The attachment's `id`, as returned by `list_issue_attachments`."),
  };
};

// list_link_types takes no arguments.
struct NoArgs {
  static constexpr std::string_view json_name = "NoArgs";
  // An empty tuple: there is no member to read or require.
  static constexpr auto json_members = std::tuple{};
};

}  // namespace quorlan_mcp::tools::issues
