/*
 * Drives the server's tools the way a client would, against a client pointed at the harness's own
 * fake tracker with a fixed test token. Argument text is parsed and wrapped with the tool name
 * into tools/call params, then run to its end on a private event loop. call_text narrows that
 * result to the text of the first content item.
 */
#include "fakes/tool_harness.hpp"

#include <stdexcept>

#include "support/run_sync.hpp"

namespace quorlan_test {

namespace json = quorlan_mcp::json;
using quorlan_mcp::mcp::McpResult;

namespace {

// Finishes at once, so a value computed synchronously can stand where the resolver must return a
// Task.
quorlan_mcp::common::Task<ResolvedClient> ready(ResolvedClient client) { co_return client; }

std::shared_ptr<const quorlan_client::Client> make_client(const FakeTracker& tracker,
                                                          quorlan_client::Client::Options options = {}) {
  auto client = quorlan_client::Client::create(tracker.base_url(), "test-token", std::move(options));
  // A failure to create the client becomes an exception carrying the whole error chain, so no
  // harness is ever built around a missing client.
  if (!client) throw std::runtime_error(client.error().full_text());
  return *client;
}

}  // namespace

quorlan_mcp::server::ClientResolver resolver_of(
    std::function<ResolvedClient(const quorlan_mcp::mcp::CallContext&)> resolve) {
  // The function is moved into the closure, which calls it again on every resolution.
  return [resolve = std::move(resolve)](const quorlan_mcp::mcp::CallContext& context) {
    return ready(resolve(context));
  };
}

ToolHarness::ToolHarness() : client(make_client(tracker)), server(quorlan_mcp::server::shared_client(client)) {}

ToolHarness::ToolHarness(quorlan_client::Client::Options options)
    : client(make_client(tracker, std::move(options))), server(quorlan_mcp::server::shared_client(client)) {}

McpResult<json::Value> ToolHarness::call(std::string_view tool, std::string_view arguments) {
  auto args = json::parse(arguments);
  // Malformed argument text throws here instead of reaching the server, so the server only ever
  // sees well-formed arguments.
  if (!args) throw std::invalid_argument("bad arguments JSON: " + args.error().to_string());
  json::Value params = json::Value::object();
  params["name"] = std::string(tool);
  params["arguments"] = std::move(*args);
  const quorlan_mcp::mcp::CallContext context;
  return run_sync(server.call_tool(params, context));
}

McpResult<std::string> ToolHarness::call_text(std::string_view tool, std::string_view arguments) {
  auto result = call(tool, arguments);
  // A JSON-RPC error passes through unchanged; only a success is narrowed to its text.
  if (!result) return std::unexpected(result.error());
  return (*result)["content"][0]["text"].get<std::string>();
}

}  // namespace quorlan_test
