// Requests whose head and body arrive in separate writes, with and without a pause
// between them, over several keep-alive connections at once: every one is answered.
// An I/O thread that waited in a blocking read for bytes it had already taken would
// leave a streamed answer unsent; a deadline turns that into a failure.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mcp_service_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
using quorlan_test::FakeAnswer;

constexpr std::string_view kMe = "/api/users/me?fields=id,login,fullName,email,banned";
constexpr std::string_view kAnnPrinted =
    "{\n  \"id\": \"1-1\",\n  \"login\": \"ann\",\n  \"fullName\": \"Ann\",\n  \"email\": \"\",\n  \"banned\": false\n}";

// One kind of request per turn: a streamed tool call, a streamed ping, a plain handler
// reading a form.
enum class Kind { ToolCall, Ping, Token };

std::string request_for(Kind kind, std::int64_t id, std::string_view session) {
  switch (kind) {
    case Kind::ToolCall:
      return mcp_post(
          request_message(id, "tools/call", R"({"name":"get_current_user","arguments":{}})"), session);
    case Kind::Ping:
      return mcp_post(request_message(id, "ping"), session);
    case Kind::Token:
      return request_text("POST", "/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, "grant_type=nope");
  }
  return {};
}

// Why the answer is not the one expected; empty when it is.
std::string check(Kind kind, std::int64_t id, const Reply& reply) {
  if (kind == Kind::Token)
    return reply.status == 400 && reply.body.find("unsupported_grant_type") != std::string::npos
               ? ""
               : "token answered " + std::to_string(reply.status) + ": " + reply.body;
  if (reply.status != 200) return "status " + std::to_string(reply.status) + ": " + reply.body;
  json::Value message = streamed_message(reply);
  if (!message.is_object() || message["id"] != id) return "not the answer to " + std::to_string(id) + ": " + reply.body;
  if (kind == Kind::ToolCall && message["result"]["content"][0]["text"] != std::string(kAnnPrinted))
    return "not the tracker's user: " + reply.body;
  return {};
}

TEST_F(McpServiceTest, RequestsWhoseBodyComesInASecondWriteAreAllAnswered) {
  tracker.on("GET", kMe, FakeAnswer::json(R"({"id":"1-1","login":"ann","fullName":"Ann","email":"","banned":false})"));
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 250;
  // The body follows at once or after a pause; the pauses sweep the time the server
  // spends between the head and the body (the bearer check on another thread).
  constexpr std::array kPauses = {0us, 25us, 75us, 150us, 300us};
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::atomic<int> answered{0};
  std::vector<std::jthread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Connection connection(server.port());
      connection.set_deadline(deadline);
      const std::string session = initialize(connection);
      ASSERT_FALSE(session.empty()) << "client " << c;
      for (int i = 1; i <= kRequestsEach; ++i) {
        const auto kind = static_cast<Kind>(i % 3);
        const auto pause = kPauses[static_cast<std::size_t>(i + c) % kPauses.size()];
        const auto [head, body] = split_at_body(request_for(kind, i, session));
        connection.send(head);
        if (pause > 0us) std::this_thread::sleep_for(pause);
        connection.send(body);
        const auto reply = connection.read_reply();
        ASSERT_TRUE(reply) << "client " << c << ", request " << i << ", pause " << pause.count() << " us";
        const std::string wrong = check(kind, i, *reply);
        ASSERT_EQ(wrong, "") << "client " << c << ", request " << i;
        ++answered;
      }
    });
  }
  clients.clear();
  EXPECT_EQ(answered.load(), kClients * kRequestsEach);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
