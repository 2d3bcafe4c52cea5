#include "tools/projects.hpp"

#include <expected>
#include <utility>
#include <vector>

#include "quorlan-client/api.hpp"
#include "tools/frame.hpp"
#include "tools/project_settings.hpp"

namespace quorlan_mcp::tools::projects {

namespace {

constexpr std::string_view kStateFieldsProjection = "field(name),bundle(values(name,description,isResolved))";
constexpr std::string_view kVcsProcessorsProjection =
    "plugins(vcsIntegrationSettings(processors($type,enabled,path,server(url))))";

std::string admin_project_path(std::string_view project_id) {
  return "/api/admin/projects/" + quorlan_client::percent_encode_unreserved(project_id);
}

}  // namespace

McpResult<std::string> list_projects(const quorlan_client::Client& client, NoArgs) {
  return render(quorlan_client::list_projects(client));
}

McpResult<std::string> get_project(const quorlan_client::Client& client, ProjectRefArgs args) {
  return render(quorlan_client::get_project(client, args.short_name));
}

McpResult<std::string> list_project_states(const quorlan_client::Client& client, ProjectRefArgs args) {
  auto project_id = quorlan_client::resolve_project(client, args.short_name);
  if (!project_id) return std::unexpected(api_error(project_id.error()));
  const std::string path =
      admin_project_path(*project_id) + "/customFields?fields=" + std::string(kStateFieldsProjection);
  auto fields = client.get_json<std::vector<json::Value>>(path);
  if (!fields) return std::unexpected(api_error(quorlan_client::ApiError(std::move(fields.error()))));

  auto values = read_state_values(*fields);
  if (!values) return std::unexpected(McpError::internal(std::move(values.error())));
  return to_pretty_json(*values);
}

McpResult<std::string> list_project_vcs_processors(const quorlan_client::Client& client, ProjectRefArgs args) {
  auto project_id = quorlan_client::resolve_project(client, args.short_name);
  if (!project_id) return std::unexpected(api_error(project_id.error()));
  const std::string path = admin_project_path(*project_id) + "?fields=" + std::string(kVcsProcessorsProjection);
  auto settings = client.get_json<json::Value>(path);
  if (!settings) return std::unexpected(api_error(quorlan_client::ApiError(std::move(settings.error()))));
  return to_pretty_json(read_vcs_processors(*settings));
}

}  // namespace quorlan_mcp::tools::projects
