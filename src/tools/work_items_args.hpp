/*
 * Declares the argument records of the work-item tools. Every member of all three records is
 * marked required. Each issue_id uses the shared description text kIssueIdDescription from the
 * common arguments header, so the three tools describe it the same way.
 */
#pragma once
// Argument types of the work-item tools.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"
#include "tools/common_args.hpp"

namespace quorlan_mcp::tools::work_items {

struct ListWorkItemsArgs {
  std::string issue_id;

  static constexpr std::string_view json_name = "ListWorkItemsArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &ListWorkItemsArgs::issue_id, json::required, kIssueIdDescription),
  };
};

struct AddWorkItemArgs {
  std::string issue_id;
  // An unsigned 32-bit count that starts at 0 until the arguments are read into it.
  std::uint32_t minutes = 0;
  std::string description;

  static constexpr std::string_view json_name = "AddWorkItemArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &AddWorkItemArgs::issue_id, json::required, kIssueIdDescription),
      json::member("minutes", &AddWorkItemArgs::minutes, json::required,
                   "Duration of the work in minutes (must be positive)."),
      json::member("description", &AddWorkItemArgs::description, json::required,
                   "Description of the work performed (required by Quorlan)."),
  };
};

struct DeleteWorkItemArgs {
  // Deletion needs both ids, and both are passed to delete_work_item: the work item is named
  // together with its issue.
  std::string issue_id;
  std::string work_item_id;

  static constexpr std::string_view json_name = "DeleteWorkItemArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &DeleteWorkItemArgs::issue_id, json::required, kIssueIdDescription),
      json::member("work_item_id", &DeleteWorkItemArgs::work_item_id, json::required, "The work item's ID."),
  };
};

}  // namespace quorlan_mcp::tools::work_items
