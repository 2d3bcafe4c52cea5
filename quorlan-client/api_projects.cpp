// Projects: the list, lookup by short name, and the admin settings of one project.
#include "quorlan-client/api_projects.hpp"

#include <string>
#include <utility>

namespace quorlan_client {

namespace {

// Reaches into the project's plugins for each VCS integration processor's $type, enabled flag,
// path and server url.
constexpr std::string_view kVcsProcessorsFields =
    "plugins(vcsIntegrationSettings(processors($type,enabled,path,server(url))))";

// Admin requests for one project start here, with its id percent-encoded after the prefix.
std::string admin_project_path(std::string_view project_id) {
  return "/api/admin/projects/" + percent_encode_unreserved(project_id);
}

}  // namespace

// The list comes from the admin endpoint, which get_project and resolve_project also depend on.
Task<ApiResult<std::vector<Project>>> list_projects(const Client& client) {
  const std::string path = "/api/admin/projects?fields=" + std::string(kProjectFields);
  co_return to_api_result(co_await client.get_json<std::vector<Project>>(path));
}

Task<ApiResult<Project>> get_project(const Client& client, std::string_view short_name) {
  auto projects = co_await list_projects(client);
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  // A linear scan in which the first exact match wins and is moved out of the list; a name that
  // differs only in letter case is not found.
  for (Project& project : *projects) {
    if (project.short_name == short_name) co_return std::move(project);
  }
  co_return std::unexpected(ApiError::message("project '" + std::string(short_name) + "' not found"));
}

Task<ApiResult<std::string>> resolve_project(const Client& client, std::string_view short_name) {
  auto project = co_await get_project(client, short_name);
  if (!project) co_return std::unexpected(std::move(project.error()));
  co_return std::move(project->id);
}

// The entries are kept as raw JSON values and are not decoded into a model type.
Task<ApiResult<std::vector<json::Value>>> get_project_state_fields(const Client& client, std::string_view project_id) {
  const std::string path = admin_project_path(project_id) + "/customFields?fields=" + std::string(kProjectStateFields);
  co_return to_api_result(co_await client.get_json<std::vector<json::Value>>(path));
}

Task<ApiResult<json::Value>> get_project_vcs_settings(const Client& client, std::string_view project_id) {
  const std::string path = admin_project_path(project_id) + "?fields=" + std::string(kVcsProcessorsFields);
  co_return to_api_result(co_await client.get_json<json::Value>(path));
}

}  // namespace quorlan_client
