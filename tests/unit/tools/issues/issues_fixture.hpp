#pragma once
// The issue tools driven through tools/call against the in-process fake tracker.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fakes/tool_harness.hpp"

namespace issues_test {

using quorlan_test::FakeAnswer;

inline constexpr std::string_view kNotFoundBody = R"({"error":"Not Found"})";

class IssueTools : public ::testing::Test {
 protected:
  // The text of a successful call; fails the test on an error answer.
  std::string ok_text(std::string_view tool, std::string_view arguments) {
    auto text = h.call_text(tool, arguments);
    EXPECT_TRUE(text) << tool << ": " << text.error().code << " " << text.error().message;
    return text ? *text : std::string();
  }

  // The error of a call that must fail.
  quorlan_mcp::mcp::McpError error_of(std::string_view tool, std::string_view arguments) {
    auto text = h.call_text(tool, arguments);
    EXPECT_FALSE(text) << tool << " succeeded with: " << (text ? *text : "");
    return text ? quorlan_mcp::mcp::McpError{} : text.error();
  }

  quorlan_test::ToolHarness h;
};

}  // namespace issues_test
