#include "tools/projects.hpp"

#include <expected>
#include <utility>
#include <vector>

#include "quorlan-client/api_projects.hpp"
#include "tools/tool_result.hpp"
#include "tools/project_settings.hpp"

namespace quorlan_mcp::tools::projects {

McpResult<std::string> list_projects(const quorlan_client::Client& client, NoArgs) {
  return render(quorlan_client::list_projects(client));
}

McpResult<std::string> get_project(const quorlan_client::Client& client, ProjectRefArgs args) {
  return render(quorlan_client::get_project(client, args.short_name));
}

McpResult<std::string> list_project_states(const quorlan_client::Client& client, ProjectRefArgs args) {
  auto project_id = quorlan_client::resolve_project(client, args.short_name);
  if (!project_id) return std::unexpected(api_error(project_id.error()));
  auto fields = quorlan_client::get_project_state_fields(client, *project_id);
  if (!fields) return std::unexpected(api_error(fields.error()));

  auto values = read_state_values(*fields);
  if (!values) return std::unexpected(McpError::internal(std::move(values.error())));
  return to_pretty_json(*values);
}

McpResult<std::string> list_project_vcs_processors(const quorlan_client::Client& client, ProjectRefArgs args) {
  auto project_id = quorlan_client::resolve_project(client, args.short_name);
  if (!project_id) return std::unexpected(api_error(project_id.error()));
  auto settings = quorlan_client::get_project_vcs_settings(client, *project_id);
  if (!settings) return std::unexpected(api_error(settings.error()));
  return to_pretty_json(read_vcs_processors(*settings));
}

}  // namespace quorlan_mcp::tools::projects
