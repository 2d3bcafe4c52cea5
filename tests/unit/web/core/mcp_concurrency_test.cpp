// Hundreds of tool calls in flight at once over HTTP, in several sessions that use the
// same request ids: each answer carries its own request's id and the result of its
// own tracker request.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mcp_service_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
using quorlan_test::FakeAnswer;

// The target each tool call's tracker request is matched against; one registration per issue,
// keyed by this exact method and target.
std::string issue_target(const std::string& issue) {
  return "/api/issues/" + issue + "?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))";
}

// Gives issue ids such as "P-3-17" for session 3, call 17, which are distinct across all 300 calls
// while the request ids k repeat 1 to 50 in every session.
std::string issue_of(int session, int call) { return "P-" + std::to_string(session) + "-" + std::to_string(call); }

TEST_F(McpServiceTest, HundredsOfCallsInFlightEachGetTheirOwnAnswer) {
  constexpr int kSessions = 6;
  constexpr int kCallsEach = 50;
  // Registers one tracker answer per issue, each carrying its own issue id as the Key value, so an
  // answer crossed between calls shows in the text check below.
  for (int s = 0; s < kSessions; ++s)
    for (int k = 1; k <= kCallsEach; ++k)
      tracker.on("GET", issue_target(issue_of(s, k)),
                 FakeAnswer::json(R"({"customFields":[{"name":"Key","value":")" + issue_of(s, k) + R"("}]})"));

  // One deadline shared by every connection, covering the initialize exchanges and all 300 reads.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::vector<std::string> sessions;
  for (int s = 0; s < kSessions; ++s) {
    // This connection only carries the initialize exchange and closes at the end of the iteration,
    // while its session id is used by the call connections below.
    Connection connection(server.port());
    connection.set_deadline(deadline);
    sessions.push_back(initialize(connection));
    ASSERT_FALSE(sessions.back().empty());
  }

  // One connection per call, every call sent before any answer is read.
  std::vector<std::unique_ptr<Connection>> calls;
  for (int s = 0; s < kSessions; ++s) {
    for (int k = 1; k <= kCallsEach; ++k) {
      // calls is filled session by session, so call k of session s sits at index s * kCallsEach +
      // k - 1; for example, session 2, call 1 is index 100.
      auto& connection = *calls.emplace_back(std::make_unique<Connection>(server.port()));
      connection.set_deadline(deadline);
      const std::string arguments = R"({"name":"list_issue_custom_fields","arguments":{"issue_id":")" +
                                    issue_of(s, k) + R"("}})";
      // The JSON-RPC id is k, the same 1 to 50 in every session, so only the session id and the
      // connection tell equal ids apart.
      connection.send(mcp_post(request_message(k, "tools/call", arguments), sessions[s]));
    }
  }

  for (int s = 0; s < kSessions; ++s) {
    for (int k = 1; k <= kCallsEach; ++k) {
      // Replies are read in send order, whatever order the server finishes them in; each reply
      // comes on the connection of its own call.
      const auto reply = calls[static_cast<std::size_t>(s * kCallsEach + k - 1)]->read_reply();
      ASSERT_TRUE(reply) << "session " << s << ", call " << k;
      ASSERT_EQ(reply->status, 200) << reply->body;
      json::Value message = streamed_message(*reply);
      ASSERT_TRUE(message.is_object()) << reply->body;
      EXPECT_EQ(message["id"], k) << reply->body;
      EXPECT_EQ(message["result"]["isError"], false) << reply->body;
      EXPECT_EQ(message["result"]["content"][0]["text"],
                "[\n  {\n    \"name\": \"Key\",\n    \"value\": \"" + issue_of(s, k) + "\"\n  }\n]")
          << "session " << s << ", call " << k;
    }
  }
  // 6 × 50 = 300 tracker requests: every call reached the tracker exactly once.
  EXPECT_EQ(tracker.requests().size(), static_cast<std::size_t>(kSessions * kCallsEach));
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
