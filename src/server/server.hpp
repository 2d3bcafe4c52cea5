#pragma once
// The MCP server value: the server information, the tool table and the answer to
// every MCP request. A tool call is a Task that waits on the tracker without holding
// a thread; every other request is answered at once.
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "common/json/value.hpp"
#include "common/task.hpp"
#include "mcp/call_context.hpp"
#include "mcp/error.hpp"
#include "mcp/request_handler.hpp"

namespace quorlan_client {
class Client;
}

namespace quorlan_mcp::server {

using mcp::CallContext;
using mcp::McpError;
using mcp::McpResult;

struct Tool;

// The tracker client of one tool call, from the call's context.
using ClientResolver = std::function<common::Task<McpResult<std::shared_ptr<const quorlan_client::Client>>>(
    const CallContext& context)>;

// The resolver of the stdio road: every call gets the one shared client.
ClientResolver shared_client(std::shared_ptr<const quorlan_client::Client> client);

inline constexpr std::string_view kServerName = "quorlan-mcp";
inline constexpr std::string_view kServerVersion = "0.2.0";
extern const std::string_view kServerInstructions;

class Server {
 public:
  // A tool call's blocking work runs on `blocking`; empty: in place. Its large
  // payloads take room in `payloads`; null: not bounded. Downloads wait in `spool`;
  // null: in memory.
  explicit Server(ClientResolver resolve_client, boost::asio::any_io_executor blocking = {},
                  std::shared_ptr<common::MemoryBudget> payloads = {}, std::shared_ptr<common::Spool> spool = {})
      : resolve_client_(std::move(resolve_client)),
        blocking_(std::move(blocking)),
        payloads_(std::move(payloads)),
        spool_(std::move(spool)) {}

  // The InitializeResult: protocolVersion, capabilities, serverInfo, instructions.
  static json::Value get_info();

  // One decoded client request (method and params, params null when absent).
  // The params are moved from where a request reads them.
  common::Task<McpResult<json::Value>> handle_request(std::string_view method, json::Value params,
                                                      const CallContext& context) const;

  // tools/list and tools/call.
  json::Value list_tools() const;
  common::Task<McpResult<json::Value>> call_tool(json::Value params, const CallContext& context) const;
  // The listed record of a tool, or null when there is none of that name.
  const Tool* find_tool(std::string_view name) const;

 private:
  ClientResolver resolve_client_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<common::MemoryBudget> payloads_;
  std::shared_ptr<common::Spool> spool_;
};

// The session's request handler: every request answered by `server`.
mcp::RequestHandler request_handler(Server server);

}  // namespace quorlan_mcp::server
