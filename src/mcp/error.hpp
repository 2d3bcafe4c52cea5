/*
 * Holds the JSON-RPC error answer the MCP layer sends, made of a code and a message, with one
 * factory for each standard code, and McpResult for results that hold either a value or such an
 * error.
 */
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "common/json/value.hpp"

namespace quorlan_mcp::mcp {

// A JSON-RPC error answer: code, message, optional data (never set here).
struct McpError {
  int code = 0;
  std::string message;
  // error_message() writes "data" into the answer only when this is set.
  std::optional<json::Value> data;

  static constexpr int kInvalidRequest = -32600;
  static constexpr int kMethodNotFound = -32601;
  static constexpr int kInvalidParams = -32602;
  static constexpr int kInternalError = -32603;

  static McpError invalid_request(std::string m) { return {kInvalidRequest, std::move(m), {}}; }
  static McpError method_not_found(std::string m) { return {kMethodNotFound, std::move(m), {}}; }
  static McpError invalid_params(std::string m) { return {kInvalidParams, std::move(m), {}}; }
  static McpError internal(std::string m) { return {kInternalError, std::move(m), {}}; }
};

template <class T>
using McpResult = std::expected<T, McpError>;

}  // namespace quorlan_mcp::mcp
