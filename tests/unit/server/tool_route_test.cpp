// The route every tools/call takes: the arguments are read first, then the client is
// resolved, and a failed resolution comes back unchanged before any check of the
// tool's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/tool_harness.hpp"
#include "server/server.hpp"
#include "support/run_sync.hpp"

namespace quorlan_mcp::server {
namespace {

using quorlan_test::ResolvedClient;
using quorlan_test::resolver_of;
using quorlan_test::run_sync;

// Every resolver in this file returns this error. The tests check that call_tool passes its code
// and message through unchanged, with no data.
const McpError kRefusal = McpError::invalid_request("no authenticated principal on the request");

// arguments must be valid JSON text. "[]" is used to give arguments that fit no tool's type.
json::Value call_params(std::string_view tool, std::string_view arguments) {
  json::Value params = json::Value::object();
  params["name"] = std::string(tool);
  params["arguments"] = json::Value::parse(arguments);
  return params;
}

// A server whose resolver refuses every call and counts the calls it was asked for.
struct RefusingServer {
  // The counter is shared, so the lambda's copy and this member count the same int for as long as
  // the server keeps the resolver.
  std::shared_ptr<int> asked = std::make_shared<int>(0);
  Server server{resolver_of([asked = asked](const CallContext&) -> ResolvedClient {
    ++*asked;
    return std::unexpected(kRefusal);
  })};
};

struct RouteCase {
  const char* tool;
  const char* arguments;  // fit the tool's type, but would fail the tool's own checks where it has any
};

class ToolRoute : public testing::TestWithParam<RouteCase> {};

// For each tool, arguments that fit its type reach the resolver exactly once, and the refusal
// comes back as-is. No tool-specific check runs before it.
TEST_P(ToolRoute, FailedResolutionComesBackUnchangedBeforeAnyCheck) {
  RefusingServer refusing;
  const auto result =
      run_sync(refusing.server.call_tool(call_params(GetParam().tool, GetParam().arguments), CallContext{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kRefusal.code);
  EXPECT_EQ(result.error().message, kRefusal.message);
  EXPECT_FALSE(result.error().data);
  EXPECT_EQ(*refusing.asked, 1);
}

// An array fits no tool's arguments, so the call fails with -32602 and the counter stays 0:
// argument reading comes before resolution.
TEST_P(ToolRoute, ArgumentsThatDoNotFitNeverReachTheResolver) {
  RefusingServer refusing;
  const auto result = run_sync(refusing.server.call_tool(call_params(GetParam().tool, "[]"), CallContext{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, McpError::kInvalidParams);
  EXPECT_TRUE(result.error().message.starts_with(
      "failed to deserialize parameters: invalid type: sequence, expected struct "))
      << result.error().message;
  EXPECT_EQ(*refusing.asked, 0);
}

// There is one case per tool, 33 in all, matching the table. Each test is named after its tool,
// which makes a valid gtest name.
INSTANTIATE_TEST_SUITE_P(
    EveryTool, ToolRoute,
    testing::Values(
        RouteCase{"search_issues", "{}"}, RouteCase{"get_issue", R"({"issue_id":"A-1"})"},
        RouteCase{"create_issue", R"({"project_short_name":"","summary":""})"},
        RouteCase{"update_issue", R"({"issue_id":"A-1"})"}, RouteCase{"delete_issue", R"({"issue_id":"A-1"})"},
        RouteCase{"apply_command", R"({"issue_id":"A-1","command":"x"})"},
        RouteCase{"get_issue_activities", R"({"issue_id":"A-1"})"},
        RouteCase{"list_issue_custom_fields", R"({"issue_id":"A-1"})"},
        RouteCase{"list_issue_attachments", R"({"issue_id":"P-1"})"},
        RouteCase{"add_issue_attachment", R"({"issue_id":"P-1"})"},
        RouteCase{"get_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1"})"},
        RouteCase{"delete_issue_attachment", R"({"issue_id":"P-1","attachment_id":"8-1"})"},
        RouteCase{"list_link_types", "{}"}, RouteCase{"list_comments", R"({"issue_id":"A-1"})"},
        RouteCase{"add_comment", R"({"issue_id":"A-1","text":"x"})"},
        RouteCase{"list_work_items", R"({"issue_id":"A-1"})"},
        RouteCase{"add_work_item", R"({"issue_id":"A-1","minutes":0,"description":""})"},
        RouteCase{"delete_work_item", R"({"issue_id":"A-1","work_item_id":"w"})"},
        RouteCase{"list_projects", "{}"}, RouteCase{"get_project", R"({"short_name":"P"})"},
        RouteCase{"list_project_states", R"({"short_name":"P"})"},
        RouteCase{"list_project_vcs_processors", R"({"short_name":"P"})"}, RouteCase{"list_articles", "{}"},
        RouteCase{"get_article", R"({"id":"A-1"})"},
        RouteCase{"create_article", R"({"project_short_name":" ","summary":" "})"},
        RouteCase{"update_article", R"({"id":"A-1"})"}, RouteCase{"delete_article", R"({"id":"A-1"})"},
        RouteCase{"list_boards", "{}"}, RouteCase{"list_sprints", R"({"board_name":"Team"})"},
        RouteCase{"set_issue_sprint", R"({"issue_id":"P-1","board_name":" ","sprint_name":" "})"},
        RouteCase{"get_current_user", "{}"}, RouteCase{"list_users", "{}"},
        RouteCase{"get_user", R"({"login":"ann"})"}),
    [](const testing::TestParamInfo<RouteCase>& route_case) { return std::string(route_case.param.tool); });

TEST(ToolRouteResolver, SeesTheCallsOwnContext) {
  CallContext seen;
  // The resolver copies the context it receives, so the checks below can compare it with what the
  // caller passed.
  const Server server(resolver_of([&seen](const CallContext& context) -> ResolvedClient {
    seen = context;
    return std::unexpected(kRefusal);
  }));
  CallContext context;
  context.request_id = 7;
  context.auth = std::make_shared<const mcp::AuthInfo>(mcp::AuthInfo{.user_id = 3, .client_id = "c", .scope = {}});
  ASSERT_FALSE(run_sync(server.call_tool(call_params("get_user", R"({"login":"ann"})"), context)));
  // Equal request_id, the same auth pointer and the same cancelled value show that the resolver
  // sees the call's own context.
  EXPECT_EQ(seen.request_id, 7);
  EXPECT_EQ(seen.auth, context.auth);
  EXPECT_EQ(seen.cancelled, context.cancelled);
}

// A signed-in caller reaches the service over HTTP: its file_path would name a file
// of the service's machine and is refused; without one (stdio) the path is read.
TEST(ToolRouteResolver, OnlyACallerWithoutSignInMayNameALocalFile) {
  // The harness server talks to a fake tracker, which records every request it gets.
  quorlan_test::ToolHarness h;
  const json::Value params = call_params("add_issue_attachment", R"({"issue_id":"P-1","file_path":"/no/such/file"})");
  CallContext signed_in;
  // Any non-null auth counts as signed in, even a default-built AuthInfo.
  signed_in.auth = std::make_shared<const mcp::AuthInfo>();

  const auto refused = run_sync(h.server.call_tool(params, signed_in));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, McpError::kInvalidParams);
  EXPECT_TRUE(refused.error().message.starts_with("file_path cannot be used over the HTTP transport"))
      << refused.error().message;

  // A default CallContext has no auth, so the path is read, and the missing file gives -32602.
  const auto read = run_sync(h.server.call_tool(params, CallContext{}));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, McpError::kInvalidParams);
  EXPECT_TRUE(read.error().message.starts_with("cannot read /no/such/file: ")) << read.error().message;
  // Neither call reached the tracker: both failed before any request was sent.
  EXPECT_TRUE(h.tracker.requests().empty());
}

}  // namespace
}  // namespace quorlan_mcp::server
