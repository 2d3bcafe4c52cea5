// Projects, agile boards and commands.
#include <string>
#include <utility>

#include "quorlan-client/api.hpp"

namespace quorlan_client {

ApiResult<std::vector<Project>> list_projects(const Client& client) {
  const std::string path = "/api/admin/projects?fields=" + std::string(kProjectFields);
  return to_api_result(client.get_json<std::vector<Project>>(path));
}

ApiResult<Project> get_project(const Client& client, std::string_view short_name) {
  auto projects = list_projects(client);
  if (!projects) return std::unexpected(std::move(projects.error()));
  for (Project& project : *projects) {
    if (project.short_name == short_name) return std::move(project);
  }
  return std::unexpected(ApiError::message("project '" + std::string(short_name) + "' not found"));
}

ApiResult<std::string> resolve_project(const Client& client, std::string_view short_name) {
  auto project = get_project(client, short_name);
  if (!project) return std::unexpected(std::move(project.error()));
  return std::move(project->id);
}

ApiResult<std::vector<AgileBoard>> list_agile_boards(const Client& client) {
  const std::string path = "/api/agiles?fields=" + std::string(kAgileBoardFields);
  return to_api_result(client.get_json<std::vector<AgileBoard>>(path));
}

ApiResult<void> apply_command(const Client& client, std::string_view command,
                              std::span<const std::string> issue_ids) {
  json::Value issues = json::Value::array();
  for (const std::string& id : issue_ids) {
    json::Value entry = json::Value::object();
    entry["idReadable"] = id;
    issues.push_back(std::move(entry));
  }
  json::Value body = json::Value::object();
  body["query"] = std::string(command);
  body["issues"] = std::move(issues);
  auto sent = client.post_json_no_content("/api/commands", body);
  if (!sent) return std::unexpected(ApiError(std::move(sent.error())));
  return {};
}

}  // namespace quorlan_client
