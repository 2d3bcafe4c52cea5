#include "fakes/tool_harness.hpp"

#include <stdexcept>

namespace quorlan_test {

namespace json = quorlan_mcp::json;
using quorlan_mcp::mcp::McpResult;

namespace {

std::shared_ptr<const quorlan_client::Client> make_client(const FakeTracker& tracker) {
  auto client = quorlan_client::Client::create(tracker.base_url(), "test-token");
  if (!client) throw std::runtime_error(client.error().full_text());
  return *client;
}

}  // namespace

ToolHarness::ToolHarness() : client(make_client(tracker)), server(quorlan_mcp::server::shared_client(client)) {}

McpResult<json::Value> ToolHarness::call(std::string_view tool, std::string_view arguments) {
  auto args = json::parse(arguments);
  if (!args) throw std::invalid_argument("bad arguments JSON: " + args.error().to_string());
  json::Value params = json::Value::object();
  params["name"] = std::string(tool);
  params["arguments"] = std::move(*args);
  return server.call_tool(params, quorlan_mcp::mcp::CallContext{});
}

McpResult<std::string> ToolHarness::call_text(std::string_view tool, std::string_view arguments) {
  auto result = call(tool, arguments);
  if (!result) return std::unexpected(result.error());
  return (*result)["content"][0]["text"].get<std::string>();
}

}  // namespace quorlan_test
