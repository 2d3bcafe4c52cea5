#pragma once
// The project tools. Each handler is a plain synchronous function: it gets the caller's
// tracker client and its argument record, and yields the tool's output text (pretty
// JSON) or the error answer.
#include <string>

#include "mcp/error.hpp"
#include "tools/projects_args.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::tools::projects {

mcp::McpResult<std::string> list_projects(const quorlan_client::Client& client, NoArgs args);
mcp::McpResult<std::string> get_project(const quorlan_client::Client& client, ProjectRefArgs args);
mcp::McpResult<std::string> list_project_states(const quorlan_client::Client& client, ProjectRefArgs args);
mcp::McpResult<std::string> list_project_vcs_processors(const quorlan_client::Client& client, ProjectRefArgs args);

}  // namespace quorlan_mcp::tools::projects
