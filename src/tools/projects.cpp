/*
 * Implements the project tools. Two of them make one tracker call and pass its result to render.
 * The states and VCS-processor tools first turn the short name into a project id and then fetch
 * that project's state fields or VCS settings. A tracker failure at any step becomes an internal
 * error through api_error and ends the handler there. Data that was read goes out through
 * print_result, which may leave a large result to be printed later.
 */
#include "tools/projects.hpp"

#include <expected>
#include <utility>
#include <vector>

#include "quorlan-client/api_projects.hpp"
#include "tools/tool_result.hpp"
#include "tools/project_settings.hpp"

namespace quorlan_mcp::tools::projects {

ToolTask list_projects(const quorlan_client::Client& client, NoArgs) {
  co_return render(co_await quorlan_client::list_projects(client));
}

ToolTask get_project(const quorlan_client::Client& client, ProjectRefArgs args) {
  co_return render(co_await quorlan_client::get_project(client, args.short_name));
}

ToolTask list_project_states(const quorlan_client::Client& client, ProjectRefArgs args) {
  // The id from resolve_project is needed before the state fields can be fetched, so a failed
  // lookup ends the handler before any further tracker call.
  auto project_id = co_await quorlan_client::resolve_project(client, args.short_name);
  if (!project_id) co_return std::unexpected(api_error(project_id.error()));
  auto fields = co_await quorlan_client::get_project_state_fields(client, *project_id);
  if (!fields) co_return std::unexpected(api_error(fields.error()));

  // read_state_values can fail on its own. That failure carries its own message as an internal
  // error rather than a tracker error.
  auto values = read_state_values(*fields);
  if (!values) co_return std::unexpected(McpError::internal(std::move(values.error())));
  co_return print_result(std::move(*values));
}

ToolTask list_project_vcs_processors(const quorlan_client::Client& client, ProjectRefArgs args) {
  auto project_id = co_await quorlan_client::resolve_project(client, args.short_name);
  if (!project_id) co_return std::unexpected(api_error(project_id.error()));
  auto settings = co_await quorlan_client::get_project_vcs_settings(client, *project_id);
  if (!settings) co_return std::unexpected(api_error(settings.error()));
  co_return print_result(read_vcs_processors(*settings));
}

}  // namespace quorlan_mcp::tools::projects
