#pragma once
// Projects: the list, one project by short name, and a project's admin settings.
#include <string>
#include <string_view>
#include <vector>

#include "quorlan-client/client.hpp"
#include "quorlan-client/model.hpp"

namespace quorlan_client {

// Projects, in the tracker's order.
Task<ApiResult<std::vector<Project>>> list_projects(const Client& client);
// The first project whose short name equals `short_name` byte for byte; otherwise
// "project '{}' not found". Each lookup reads the whole project list.
Task<ApiResult<Project>> get_project(const Client& client, std::string_view short_name);
// The id of that project.
Task<ApiResult<std::string>> resolve_project(const Client& client, std::string_view short_name);

// The project's custom fields as sent, each with its field name and its bundle's values.
Task<ApiResult<std::vector<json::Value>>> get_project_state_fields(const Client& client, std::string_view project_id);
// The project's settings as sent, with its VCS integration processors.
Task<ApiResult<json::Value>> get_project_vcs_settings(const Client& client, std::string_view project_id);

}  // namespace quorlan_client
