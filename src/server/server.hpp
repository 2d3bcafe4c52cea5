#pragma once
// The MCP server value: its mode, the server information, and the answer to every
// MCP request. Request handling is synchronous: the protocol layer runs it on the
// blocking pool, one task per request.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/value.hpp"
#include "server/call_context.hpp"
#include "server/mcp_error.hpp"

namespace quorlan_client {
class Client;
}
namespace quorlan_mcp::web {
struct AppState;
}

namespace quorlan_mcp::server {

class ToolRegistry;
struct Tool;

struct StdioMode {
  std::shared_ptr<const quorlan_client::Client> client;
};
struct HttpMode {
  std::shared_ptr<const web::AppState> state;
};
using ServerMode = std::variant<StdioMode, HttpMode>;

inline constexpr std::string_view kServerName = "quorlan-mcp";
inline constexpr std::string_view kServerVersion = "0.2.0";
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
extern const std::string_view kServerInstructions;

class Server {
 public:
  explicit Server(ServerMode mode) : mode_(std::move(mode)) {}

  const ServerMode& mode() const { return mode_; }

  // The InitializeResult: protocolVersion, capabilities, serverInfo, instructions.
  static json::Value get_info();

  // One decoded client request (method and params, params null when absent).
  McpResult<json::Value> handle_request(std::string_view method, const json::Value& params,
                                        const CallContext& context) const;

  // tools/list and tools/call, and the pieces they use.
  json::Value list_tools() const;
  McpResult<json::Value> call_tool(const json::Value& params, const CallContext& context) const;
  std::optional<Tool> get_tool(std::string_view name) const;
  ToolRegistry tool_registry() const;

  // The tracker client for one tool call: the shared one on stdio, the signed-in
  // user's own over HTTP.
  McpResult<std::shared_ptr<const quorlan_client::Client>> client_for(const CallContext& context) const;

 private:
  ServerMode mode_;
};

}  // namespace quorlan_mcp::server
