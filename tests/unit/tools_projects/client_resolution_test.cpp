// Every tool of this group asks for its client first and returns that failure as is.
#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "server/server.hpp"

namespace {

namespace json = quorlan_mcp::json;
using quorlan_mcp::server::McpError;

// The arguments text must parse, since the test dereferences the parse result without checking it.
struct Case {
  const char* tool;
  const char* arguments;
};

class ClientResolution : public testing::TestWithParam<Case> {};

// HttpMode with an empty CallContext has no principal, so each tool fails with kInvalidRequest
// before any argument check or request. Only code and message are pinned here.
TEST_P(ClientResolution, UnauthenticatedHttpCallIsRefusedBeforeAnyCheck) {
  const quorlan_mcp::server::Server server(quorlan_mcp::server::HttpMode{});
  json::Value params = json::Value::object();
  params["name"] = GetParam().tool;
  params["arguments"] = *json::parse(GetParam().arguments);

  auto result = server.call_tool(params, quorlan_mcp::server::CallContext{});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, McpError::kInvalidRequest);
  EXPECT_EQ(result.error().message, "no authenticated principal on the request");
}

// The name generator uses the tool name as the test name, so each tool may appear once.
// add_work_item's minutes 0 and empty description would fail its own checks, showing resolution
// comes first.
INSTANTIATE_TEST_SUITE_P(
    Tools, ClientResolution,
    testing::Values(Case{"list_comments", R"({"issue_id":"A-1"})"},
                    Case{"add_comment", R"({"issue_id":"A-1","text":"x"})"},
                    Case{"list_work_items", R"({"issue_id":"A-1"})"},
                    // Would fail its own checks if they ran first.
                    Case{"add_work_item", R"({"issue_id":"A-1","minutes":0,"description":""})"},
                    Case{"delete_work_item", R"({"issue_id":"A-1","work_item_id":"w"})"},
                    Case{"list_link_types", "{}"}, Case{"list_projects", "{}"},
                    Case{"get_project", R"({"short_name":"P"})"},
                    Case{"list_project_states", R"({"short_name":"P"})"},
                    Case{"list_project_vcs_processors", R"({"short_name":"P"})"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.tool); });

}  // namespace
