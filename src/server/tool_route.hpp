#pragma once
// The one route every tools/call takes: read the arguments into the handler's
// argument type (-32602 when they do not fit; the handler never runs), resolve the
// tracker client, await the handler with the client and the arguments, render its
// text as the CallToolResult.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/task.hpp"
#include "server/server.hpp"
#include "tools/tool_task.hpp"

namespace quorlan_mcp::server {

// The CallToolResult holding one text item.
json::Value call_tool_result(std::string text);

namespace route_detail {
// "invalid type: {found}, expected struct {Name}" for arguments that are not an object.
McpError not_an_object(const json::Value& arguments, std::string_view type_name);
McpError parse_failure(const std::string& reader_message);
// The handler's text as the CallToolResult, or its error unchanged; a text left to
// be printed is printed on the call's blocking executor (in place when it has none).
common::Task<McpResult<json::Value>> to_call_result(McpResult<tools::ToolText> text, const CallContext& context);

// A handler's argument type, and whether it also takes the call's context.
template <class Handler>
struct HandlerTraits;

template <class A>
struct HandlerTraits<tools::ToolTask (*)(const quorlan_client::Client&, A)> {
  using Args = A;
  static constexpr bool takes_context = false;
};

template <class A>
struct HandlerTraits<tools::ToolTask (*)(const quorlan_client::Client&, A, const CallContext&)> {
  using Args = A;
  static constexpr bool takes_context = true;
};
}  // namespace route_detail

// The argument type of a tool handler.
template <auto handler>
using ArgsOf = typename route_detail::HandlerTraits<decltype(handler)>::Args;

// Reads the arguments (none counts as an empty object) into T: unknown keys are
// skipped, null for an optional field is absence.
template <json::Record T>
McpResult<T> from_arguments(std::optional<json::Value> arguments) {
  json::Value object = arguments ? std::move(*arguments) : json::Value::object();
  if (!object.is_object()) return std::unexpected(route_detail::not_an_object(object, T::json_name));
  auto record = json::from_value<T>(std::move(object));
  if (!record) return std::unexpected(route_detail::parse_failure(record.error().message));
  return std::move(*record);
}

// The route of one handler. `resolve_client` and `context` stay alive until the
// task ends.
template <auto handler>
common::Task<McpResult<json::Value>> route(std::optional<json::Value> arguments, const ClientResolver& resolve_client,
                                           const CallContext& context) {
  using Traits = route_detail::HandlerTraits<decltype(handler)>;
  McpResult<typename Traits::Args> args = from_arguments<typename Traits::Args>(std::move(arguments));
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto client = co_await resolve_client(context);
  if (!client) co_return std::unexpected(std::move(client.error()));
  McpResult<tools::ToolText> text;
  if constexpr (Traits::takes_context)
    text = co_await handler(**client, std::move(*args), context);
  else
    text = co_await handler(**client, std::move(*args));
  co_return co_await route_detail::to_call_result(std::move(text), context);
}

}  // namespace quorlan_mcp::server
