#pragma once
// Argument types of the project tools.
#include <string>
#include <string_view>
#include <tuple>

#include "common/json/record.hpp"

namespace quorlan_mcp::tools::projects {

// list_projects takes no arguments.
struct NoArgs {
  static constexpr std::string_view json_name = "NoArgs";
  static constexpr auto json_members = std::tuple{};
};

// Shared by get_project, list_project_states and list_project_vcs_processors.
struct ProjectRefArgs {
  std::string short_name;

  static constexpr std::string_view json_name = "ProjectRefArgs";
  static constexpr auto json_members = std::tuple{
      json::member("short_name", &ProjectRefArgs::short_name, json::required,
                   "Project short name (e.g. `PROJ`)."),
  };
};

}  // namespace quorlan_mcp::tools::projects
