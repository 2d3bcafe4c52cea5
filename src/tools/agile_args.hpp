/*
 * Declares the argument records of the agile-board tools. Each record lists its JSON name and
 * members, and the input schema and the argument reader are both built from that list.
 */
#pragma once
// Argument types of the agile-board tools.
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"
#include "tools/common_args.hpp"

namespace quorlan_mcp::tools::agile {

// list_boards takes no arguments.
struct NoArgs {
  static constexpr std::string_view json_name = "NoArgs";
  // With an empty member tuple any object is accepted and its keys are skipped; absent arguments
  // count as an empty object.
  static constexpr auto json_members = std::tuple{};
};

struct ListSprintsArgs {
  std::string board_name;

  static constexpr std::string_view json_name = "ListSprintsArgs";
  // Every member is json::required, so a call missing one fails with -32602 before the handler
  // runs.
  static constexpr auto json_members = std::tuple{
      json::member("board_name", &ListSprintsArgs::board_name, json::required,
                   "Name of the agile board whose sprints to list."),
  };
};

struct SetSprintArgs {
  std::string issue_id;
  std::string board_name;
  std::string sprint_name;

  static constexpr std::string_view json_name = "SetSprintArgs";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &SetSprintArgs::issue_id, json::required, kIssueIdDescription),
      json::member("board_name", &SetSprintArgs::board_name, json::required,
                   "Name of the agile board the sprint belongs to."),
      json::member("sprint_name", &SetSprintArgs::sprint_name, json::required,
                   "Name of the sprint to assign the issue to."),
  };
};

}  // namespace quorlan_mcp::tools::agile
