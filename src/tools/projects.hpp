#pragma once
// The project tools. Each handler is a coroutine: it gets the caller's tracker
// client and its argument record, and yields the tool's output text (pretty JSON)
// or the error answer.
#include "tools/projects_args.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::projects {

ToolTask list_projects(const quorlan_client::Client& client, NoArgs args);
ToolTask get_project(const quorlan_client::Client& client, ProjectRefArgs args);
ToolTask list_project_states(const quorlan_client::Client& client, ProjectRefArgs args);
ToolTask list_project_vcs_processors(const quorlan_client::Client& client, ProjectRefArgs args);

}  // namespace quorlan_mcp::tools::projects
