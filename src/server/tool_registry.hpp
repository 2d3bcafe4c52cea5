#pragma once
// The table of the 33 tools, built afresh for each request: per tool its published
// record (name, description, input schema) and its call handler (the tool's route).
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json/value.hpp"
#include "server/input_schema.hpp"
#include "server/tool_routes.hpp"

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

// A tool's call handler: a stateless callable that starts the tool's route.
class ToolHandler {
 public:
  using RouteCall = ToolOperation (*)(ToolCall);
  explicit ToolHandler(RouteCall route) : route_(route) {}
  ToolOperation operator()(ToolCall call) const { return route_(std::move(call)); }

 private:
  RouteCall route_;
};

struct ToolEntry {
  Tool tool;
  std::shared_ptr<const ToolHandler> call;
};

class ToolRegistry {
 public:
  // Keys are the tools' own names, compared byte for byte.
  std::unordered_map<std::string_view, ToolEntry> entries;
  // Names treated as absent by every lookup and listing (none in this program).
  std::unordered_set<std::string_view> disabled;

  // Adds (or replaces) the entry under the tool's name; the name must outlive the registry.
  void add(Tool tool, ToolHandler::RouteCall route);
  // The entry of that name, or null when it is unknown or disabled.
  const ToolEntry* find(std::string_view name) const;
  // A copy of every enabled tool record, in no particular order.
  std::vector<Tool> tools() const;
};

}  // namespace quorlan_mcp::server
