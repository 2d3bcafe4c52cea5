#pragma once
// Runs tools the way an MCP client does (tools/call with JSON arguments) against a
// Server whose Client talks to an in-process fake tracker.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "fakes/fake_tracker.hpp"
#include "quorlan-client/client.hpp"
#include "server/server.hpp"

namespace quorlan_test {

using ResolvedClient = quorlan_mcp::mcp::McpResult<std::shared_ptr<const quorlan_client::Client>>;

// A client resolver around a plain function: it calls `resolve` when asked and its
// Task yields what that returned.
quorlan_mcp::server::ClientResolver resolver_of(
    std::function<ResolvedClient(const quorlan_mcp::mcp::CallContext&)> resolve);

class ToolHarness {
 public:
  ToolHarness();
  // With a client made with these options (its payload budget, say).
  explicit ToolHarness(quorlan_client::Client::Options options);

  FakeTracker tracker;
  std::shared_ptr<const quorlan_client::Client> client;
  quorlan_mcp::server::Server server;

  // tools/call with `arguments` given as JSON text (the arguments object), run to its
  // end on an event loop of its own; the whole CallToolResult or the JSON-RPC error.
  quorlan_mcp::mcp::McpResult<quorlan_mcp::json::Value> call(std::string_view tool,
                                                                 std::string_view arguments = "{}");
  // The one text item of a successful call, or the error.
  quorlan_mcp::mcp::McpResult<std::string> call_text(std::string_view tool,
                                                         std::string_view arguments = "{}");
  // "METHOD target" of every request the tracker received, in arrival order.
  std::vector<std::string> request_lines() const { return tracker.request_lines(); }
  // The URL the client sends for a path.
  std::string url(std::string_view path) const { return tracker.base_url() + std::string(path); }
};

}  // namespace quorlan_test
