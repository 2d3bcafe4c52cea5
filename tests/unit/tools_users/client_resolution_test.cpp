// Every tool of this group returns the client resolution's error untouched.
#include <gtest/gtest.h>

#include <string>

#include "common/json/value.hpp"
#include "server/server.hpp"

namespace {

namespace json = quorlan_mcp::json;
using quorlan_mcp::server::CallContext;
using quorlan_mcp::server::HttpMode;
using quorlan_mcp::server::Server;

// A default CallContext carries no principal, so client resolution in the HttpMode server fails
// first. Each case expects that failure back as a protocol error instead of the tool's own
// argument error.
TEST(ClientResolution, FailureIsReturnedBeforeAnyCheck) {
  struct Case {
    std::string tool;
    std::string args;
  };
  // Arguments that would fail the tools' own checks, so the order shows.
  const Case cases[] = {
      {"list_articles", "{}"},
      {"get_article", R"({"id":"A-1"})"},
      {"create_article", R"({"project_short_name":" ","summary":" "})"},
      {"update_article", R"({"id":"A-1"})"},
      {"delete_article", R"({"id":"A-1"})"},
      {"list_boards", "{}"},
      {"list_sprints", R"({"board_name":"Team"})"},
      {"set_issue_sprint", R"({"issue_id":"P-1","board_name":" ","sprint_name":" "})"},
      {"get_current_user", "{}"},
      {"list_users", "{}"},
      {"get_user", R"({"login":"ann"})"},
  };
  const Server server{HttpMode{}};
  for (const Case& c : cases) {
    json::Value params = json::Value::object();
    params["name"] = c.tool;
    params["arguments"] = *json::parse(c.args);
    // The params form a tool call request: the tool name plus an arguments object parsed from the
    // case text.
    auto result = server.call_tool(params, CallContext{});
    ASSERT_FALSE(result) << c.tool;
    // -32600 is JSON-RPC's invalid-request code. Every tool must return this code and message
    // unchanged.
    EXPECT_EQ(result.error().code, -32600) << c.tool;
    EXPECT_EQ(result.error().message, "no authenticated principal on the request") << c.tool;
  }
}

}  // namespace
