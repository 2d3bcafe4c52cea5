// Every issue tool hands a failed client resolution back unchanged, before any check.
#include <gtest/gtest.h>

#include <string>

#include "server/server.hpp"

namespace {

namespace json = quorlan_mcp::json;
using quorlan_mcp::server::CallContext;
using quorlan_mcp::server::HttpMode;
using quorlan_mcp::server::Server;

struct ToolCase {
  const char* tool;
  const char* arguments;
};

class ClientResolution : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ClientResolution, ErrorComesBackUnchanged) {
  // HTTP mode with no principal on the call: the resolution fails with -32600.
  const Server server(HttpMode{});
  auto arguments = json::parse(GetParam().arguments);
  ASSERT_TRUE(arguments);
  json::Value params = json::Value::object();
  params["name"] = GetParam().tool;
  params["arguments"] = *arguments;

  auto result = server.call_tool(params, CallContext{});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, -32600);
  EXPECT_EQ(result.error().message, "no authenticated principal on the request");
  EXPECT_FALSE(result.error().data);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ClientResolution,
    ::testing::Values(ToolCase{"search_issues", "{}"}, ToolCase{"get_issue", R"({"issue_id":"A-1"})"},
                      ToolCase{"list_issue_custom_fields", R"({"issue_id":"A-1"})"},
                      // Blank texts would fail create_issue's own checks if they ran first.
                      ToolCase{"create_issue", R"({"project_short_name":"","summary":""})"},
                      ToolCase{"update_issue", R"({"issue_id":"A-1"})"},
                      ToolCase{"delete_issue", R"({"issue_id":"A-1"})"},
                      ToolCase{"apply_command", R"({"issue_id":"A-1","command":"x"})"},
                      ToolCase{"get_issue_activities", R"({"issue_id":"A-1"})"}),
    [](const auto& info) { return std::string(info.param.tool); });

}  // namespace
