#include "server/server.hpp"

#include "mcp/protocol_version.hpp"
#include "quorlan-client/client.hpp"

namespace quorlan_mcp::server {

const std::string_view kServerInstructions =
    "Quorlan MCP server. Tools to search and manage issues (get/create/update/delete, apply commands to change "
    "state/assignee/priority/tags, activity history, custom fields, attachments (list/upload/download/delete), "
    "link types), comments, time-tracking work items, projects (states, VCS), knowledge base articles, agile "
    "boards and sprints, and users. Configured via QUORLAN_BASE_URL and QUORLAN_TOKEN.";

json::Value Server::get_info() {
  json::Value info = json::Value::object();
  info["protocolVersion"] = mcp::kProtocolVersion;
  json::Value capabilities = json::Value::object();
  capabilities["tools"] = json::Value::object();
  info["capabilities"] = std::move(capabilities);
  json::Value server_info = json::Value::object();
  server_info["name"] = kServerName;
  server_info["version"] = kServerVersion;
  info["serverInfo"] = std::move(server_info);
  info["instructions"] = kServerInstructions;
  return info;
}

namespace {

json::Value with_empty_list(const char* key) {
  json::Value result = json::Value::object();
  result[key] = json::Value::array();
  return result;
}

}  // namespace

McpResult<json::Value> Server::handle_request(std::string_view method, const json::Value& params,
                                              const CallContext& context) const {
  if (method == "ping") return json::Value::object();
  if (method == "initialize") return get_info();
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call_tool(params, context);
  if (method == "prompts/list") return with_empty_list("prompts");
  if (method == "resources/list") return with_empty_list("resources");
  if (method == "resources/templates/list") return with_empty_list("resourceTemplates");
  if (method == "completion/complete") {
    json::Value result = json::Value::object();
    result["completion"] = with_empty_list("values");
    return result;
  }
  // logging/setLevel, prompts/get, resources/read, resources/subscribe,
  // resources/unsubscribe, tasks/get, tasks/list, tasks/result, tasks/cancel and
  // every unknown method: not offered, named by the method itself.
  return std::unexpected(McpError::method_not_found(std::string(method)));
}

ClientResolver shared_client(std::shared_ptr<const quorlan_client::Client> client) {
  return [client = std::move(client)](const CallContext&) -> McpResult<std::shared_ptr<const quorlan_client::Client>> {
    return client;
  };
}

mcp::RequestHandler request_handler(Server server) {
  return [server = std::make_shared<const Server>(std::move(server))](
             std::string_view method, const json::Value& params, const CallContext& context) {
    return server->handle_request(method, params, context);
  };
}

}  // namespace quorlan_mcp::server
