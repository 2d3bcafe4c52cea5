/*
 * Each record names itself in json_name and lists its JSON members in json_members, each entry
 * pairing a key with a member pointer, a presence rule and the description shown to callers; every
 * member of both records here is required.
 */
#pragma once
// Argument types of the comment tools.
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"
#include "tools/common_args.hpp"

namespace quorlan_mcp::tools::comments {

struct ListCommentsArgs {
  std::string issue_id;

  static constexpr std::string_view json_name = "ListCommentsArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &ListCommentsArgs::issue_id, json::required, kIssueIdDescription),
  };
};

struct AddCommentArgs {
  std::string issue_id;
  // add_comment passes it to the client unchanged, so any Markdown stays as the caller wrote it.
  std::string text;

  static constexpr std::string_view json_name = "AddCommentArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &AddCommentArgs::issue_id, json::required, kIssueIdDescription),
      json::member("text", &AddCommentArgs::text, json::required, "Comment text (Markdown)."),
  };
};

}  // namespace quorlan_mcp::tools::comments
