/*
 * Checks the Server's fixed answers without a session or connection, running each request to
 * completion with run_sync. The tests cover the exact initialize result from get_info, and the
 * empty lists or -32601 errors for requests the server does not serve. They also check that
 * handle_request for initialize returns get_info unchanged.
 */
#include <gtest/gtest.h>

#include "server/server.hpp"
#include "support/run_sync.hpp"

namespace quorlan_mcp::server {
namespace {

// Built with shared_client(nullptr); none of these tests makes a tool call.
Server stdio_server() { return Server(shared_client(nullptr)); }

TEST(ServerInfo, ExactMembers) {
  const json::Value info = Server::get_info();
  // Compared as compact text, so member order and every word of the instructions must match
  // exactly.
  EXPECT_EQ(json::to_compact(info),
            R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"quorlan-mcp","version":"0.2.0"},"instructions":"Quorlan MCP server. Tools to )"
            R"(search and manage issues (get/create/update/delete, apply commands to change )"
            R"(state/assignee/priority/tags, activity history, custom fields, attachments )"
            R"((list/upload/download/delete), link types), comments, time-tracking work items, projects (states, )"
            R"(VCS), knowledge base articles, agile boards and sprints, and users. Configured via QUORLAN_BASE_URL )"
            R"(and QUORLAN_TOKEN."})");
}

TEST(HandleRequest, DefaultAnswers) {
  struct Case {
    const char* method;
    const char* result;  // compact JSON, or nullptr for the -32601 error named by the method
  };
  // Method names match exactly. "Tools/List" differs from a served name only by case and still
  // gets -32601, as do the empty name and a name with a non-ASCII character.
  const Case cases[] = {
      {"ping", "{}"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"logging/setLevel", nullptr},
      {"prompts/get", nullptr},
      {"resources/read", nullptr},
      {"resources/subscribe", nullptr},
      {"resources/unsubscribe", nullptr},
      {"tasks/get", nullptr},
      {"tasks/list", nullptr},
      {"tasks/result", nullptr},
      {"tasks/cancel", nullptr},
      {"Tools/List", nullptr},
      {"no such/method \u00e9", nullptr},
      {"", nullptr},
  };
  const Server server = stdio_server();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const json::Value params = json::Value::object();
    auto answer = quorlan_test::run_sync(server.handle_request(c.method, params, CallContext{}));
    if (c.result) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(json::to_compact(*answer), c.result);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, -32601);
      // The error message is the method name itself, for example "prompts/get", and no data member
      // is set.
      EXPECT_EQ(answer.error().message, c.method);
      EXPECT_FALSE(answer.error().data.has_value());
    }
  }
}

TEST(HandleRequest, InitializeAnswersTheServerInfo) {
  const Server server = stdio_server();
  const json::Value params{{"protocolVersion", "2024-11-05"}};
  const CallContext context;
  auto answer = quorlan_test::run_sync(server.handle_request("initialize", params, context));
  ASSERT_TRUE(answer);
  // The requested 2024-11-05 does not appear in the answer: at this level handle_request does no
  // version negotiation and answers get_info as it is.
  EXPECT_EQ(*answer, Server::get_info());
}

}  // namespace
}  // namespace quorlan_mcp::server
