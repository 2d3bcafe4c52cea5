#pragma once
// Shared helpers of the article, agile and user tool tests.
#include <string>
#include <vector>

#include "fakes/tool_harness.hpp"

namespace tools_test {

using quorlan_test::FakeAnswer;
using quorlan_test::ToolHarness;

// The text of a successful call, or "error {code}: {message}".
inline std::string outcome(const quorlan_mcp::mcp::McpResult<std::string>& result) {
  if (result) return *result;
  return "error " + std::to_string(result.error().code) + ": " + result.error().message;
}

inline std::string internal_error(const std::string& message) { return "error -32603: " + message; }

}  // namespace tools_test
