#pragma once
// The project tools. Each handler is a plain synchronous function: it gets the server,
// its argument record and the call's context, and yields the tool's output text
// (pretty JSON) or the error answer.
#include <string>

#include "server/call_context.hpp"
#include "server/mcp_error.hpp"
#include "tools/projects_args.hpp"

namespace quorlan_mcp::server {
class Server;
}

namespace quorlan_mcp::tools::projects {

server::McpResult<std::string> list_projects(const server::Server& server, NoArgs args,
                                             server::CallContext context);
server::McpResult<std::string> get_project(const server::Server& server, ProjectRefArgs args,
                                           server::CallContext context);
server::McpResult<std::string> list_project_states(const server::Server& server, ProjectRefArgs args,
                                                   server::CallContext context);
server::McpResult<std::string> list_project_vcs_processors(const server::Server& server, ProjectRefArgs args,
                                                           server::CallContext context);

}  // namespace quorlan_mcp::tools::projects
