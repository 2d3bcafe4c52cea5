/*
 * Checks that a tool call failed with exactly the given code and message and carries no error
 * data. kInternal is the internal-error code every tool failure in these tests uses.
 */
#pragma once
// Small assertions shared by the tool tests of this directory.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_tracker.hpp"
#include "mcp/error.hpp"

namespace quorlan_test {

inline void expect_error(const quorlan_mcp::mcp::McpResult<std::string>& result, int code,
                         std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "unexpected success: " << *result;
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_FALSE(result.error().data.has_value());
}

inline constexpr int kInternal = quorlan_mcp::mcp::McpError::kInternalError;

}  // namespace quorlan_test
