#pragma once
// The one route every tools/call takes: read the arguments into the handler's
// argument type (-32602 when they do not fit; the handler never runs), resolve the
// tracker client, call the handler with the client and the arguments, render its
// text as the CallToolResult.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "server/server.hpp"

namespace quorlan_mcp::server {

// The CallToolResult holding one text item.
json::Value call_tool_result(std::string text);

namespace route_detail {
// "invalid type: {found}, expected struct {Name}" for arguments that are not an object.
McpError not_an_object(const json::Value& arguments, std::string_view type_name);
McpError parse_failure(const std::string& reader_message);

// A handler's argument type, and whether it also takes the call's context.
template <class Handler>
struct HandlerTraits;

template <class A>
struct HandlerTraits<McpResult<std::string> (*)(const quorlan_client::Client&, A)> {
  using Args = A;
  static constexpr bool takes_context = false;
};

template <class A>
struct HandlerTraits<McpResult<std::string> (*)(const quorlan_client::Client&, A, const CallContext&)> {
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
  const json::Value object = arguments ? std::move(*arguments) : json::Value::object();
  if (!object.is_object()) return std::unexpected(route_detail::not_an_object(object, T::json_name));
  auto record = json::from_value<T>(object);
  if (!record) return std::unexpected(route_detail::parse_failure(record.error().message));
  return std::move(*record);
}

// The route of one handler.
template <auto handler>
McpResult<json::Value> route(std::optional<json::Value> arguments, const ClientResolver& resolve_client,
                             const CallContext& context) {
  using Traits = route_detail::HandlerTraits<decltype(handler)>;
  McpResult<typename Traits::Args> args = from_arguments<typename Traits::Args>(std::move(arguments));
  if (!args) return std::unexpected(std::move(args.error()));
  auto client = resolve_client(context);
  if (!client) return std::unexpected(std::move(client.error()));
  McpResult<std::string> text = [&] {
    if constexpr (Traits::takes_context)
      return handler(**client, std::move(*args), context);
    else
      return handler(**client, std::move(*args));
  }();
  if (!text) return std::unexpected(std::move(text.error()));
  return call_tool_result(std::move(*text));
}

}  // namespace quorlan_mcp::server
