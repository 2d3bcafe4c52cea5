/*
 * Answers MCP requests by method name. Most methods get fixed results: initialize, ping, and the
 * empty prompt, resource and completion lists. tools/list and tools/call go to the Server's tool
 * methods, and method-not-found covers the rest. It also builds two adapters: a client resolver
 * that hands every call one shared client, and a request handler that keeps the Server in a shared
 * pointer while each request runs.
 */
#include "server/server.hpp"

#include "mcp/protocol_version.hpp"
#include "quorlan-client/client.hpp"

namespace quorlan_mcp::server {

const std::string_view kServerInstructions =
    "Quorlan MCP server. Tools to search and manage issues (get/create/update/delete, apply commands to change "
    "state/assignee/priority/tags, activity history, custom fields, attachments (list/upload/download/delete), "
    "link types), comments, time-tracking work items, projects (states, VCS), knowledge base articles, agile "
    "boards and sprints, and users. Configured via QUORLAN_BASE_URL and QUORLAN_TOKEN.";

// Only the tools capability is advertised, as an empty object, so clients are offered no prompts,
// resources or logging.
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

// An object with one empty array under `key`, e.g. with_empty_list("prompts") gives {"prompts":
// []}.
json::Value with_empty_list(const char* key) {
  json::Value result = json::Value::object();
  result[key] = json::Value::array();
  return result;
}

}  // namespace

common::Task<McpResult<json::Value>> Server::handle_request(std::string_view method, json::Value params,
                                                            const CallContext& context) const {
  if (method == "ping") co_return json::Value::object();
  if (method == "initialize") co_return get_info();
  if (method == "tools/list") co_return list_tools();
  // params is moved into call_tool here; no other branch reads params.
  if (method == "tools/call") co_return co_await call_tool(std::move(params), context);
  if (method == "prompts/list") co_return with_empty_list("prompts");
  if (method == "resources/list") co_return with_empty_list("resources");
  if (method == "resources/templates/list") co_return with_empty_list("resourceTemplates");
  if (method == "completion/complete") {
    json::Value result = json::Value::object();
    // completion/complete nests the empty list: {"completion": {"values": []}}.
    result["completion"] = with_empty_list("values");
    co_return result;
  }
  // logging/setLevel, prompts/get, resources/read, resources/subscribe,
  // resources/unsubscribe, tasks/get, tasks/list, tasks/result, tasks/cancel and
  // every unknown method: not offered, named by the method itself.
  co_return std::unexpected(McpError::method_not_found(std::string(method)));
}

namespace {

using SharedClient = std::shared_ptr<const quorlan_client::Client>;

// The task of the stdio resolver: it owns its copy of the client and yields it.
common::Task<McpResult<SharedClient>> yield_client(SharedClient client) { co_return client; }

// One request answered by a server the task shares, so the server outlives it.
common::Task<McpResult<json::Value>> answer_shared(std::shared_ptr<const Server> server, std::string_view method,
                                                   json::Value params, const CallContext& context) {
  // The server pointer is a coroutine parameter, so the frame keeps its own reference until the
  // awaited request finishes.
  co_return co_await server->handle_request(method, std::move(params), context);
}

}  // namespace

ClientResolver shared_client(std::shared_ptr<const quorlan_client::Client> client) {
  // One client is captured; each call copies that shared pointer into a fresh yield_client task
  // and ignores the context.
  return [client = std::move(client)](const CallContext&) { return yield_client(client); };
}

mcp::RequestHandler request_handler(Server server) {
  return [server = std::make_shared<const Server>(std::move(server))](
             std::string_view method, json::Value params, const CallContext& context) {
    return answer_shared(server, method, std::move(params), context);
  };
}

}  // namespace quorlan_mcp::server
