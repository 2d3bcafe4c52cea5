#pragma once
// The table of the tools, built once: per tool its listed record (name, description,
// input schema) and its route. A tool is one row in tool_table.cpp: its name, its
// handler and its description; the argument type comes from the handler.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"
#include "common/task.hpp"
#include "server/input_schema.hpp"
#include "server/server.hpp"

namespace quorlan_mcp::server {

// An MCP tool definition. Name and description refer to constant texts of the program.
struct Tool {
  std::string_view name;
  std::string_view description;
  SharedSchema input_schema;
  // {"taskSupport": ...}; absent for every tool here, which makes task support "forbidden".
  std::optional<json::Value> execution;

  // "forbidden", "optional" or "required".
  std::string_view task_support() const;
  // The listed form: "name", "description", "inputSchema" (and "execution" if set).
  json::Value to_json() const;
};

// What tools/call awaits for a tool (see tool_route.hpp).
using ToolRoute = common::Task<McpResult<json::Value>> (*)(std::optional<json::Value> arguments,
                                                           const ClientResolver& resolve_client,
                                                           const CallContext& context);

struct ToolEntry {
  Tool tool;
  ToolRoute route;
};

class ToolTable {
 public:
  // The program's tools; built on first use, read-only after.
  static const ToolTable& instance();

  // The entries in byte order of their names.
  std::span<const ToolEntry> entries() const { return entries_; }
  // The entry of exactly that name, or null.
  const ToolEntry* find(std::string_view name) const;
  // The tools/list answer.
  const json::Value& list_result() const { return list_result_; }

 private:
  ToolTable();

  std::vector<ToolEntry> entries_;
  json::Value list_result_;
};

}  // namespace quorlan_mcp::server
