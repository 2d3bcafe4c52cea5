#include "tools/projects.hpp"

#include <expected>

namespace quorlan_mcp::tools::projects {

server::McpResult<std::string> list_projects(const server::Server&, NoArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> get_project(const server::Server&, ProjectRefArgs, server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> list_project_states(const server::Server&, ProjectRefArgs,
                                                   server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

server::McpResult<std::string> list_project_vcs_processors(const server::Server&, ProjectRefArgs,
                                                           server::CallContext) {
  return std::unexpected(server::McpError::internal("not implemented"));
}

}  // namespace quorlan_mcp::tools::projects
