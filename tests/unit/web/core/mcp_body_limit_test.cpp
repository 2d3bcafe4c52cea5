// The /mcp body cap over real HTTP: a message of exactly the largest size is served,
// one byte more is refused with 413 before the body is read; other routes keep their
// own smaller limit.
#include <gtest/gtest.h>

#include <string>

#include "mcp/message_limits.hpp"
#include "mcp_service_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

// A ping padded to exactly `bytes` bytes.
std::string ping_of_size(std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  std::string message = head;
  message.append(bytes - head.size() - tail.size(), 'A');
  message += tail;
  return message;
}

TEST_F(McpServiceTest, McpBodyCapIsTheLargestMessage) {
  Connection connection(server.port());
  const std::string session = initialize(connection);
  ASSERT_FALSE(session.empty());

  connection.send(mcp_post(ping_of_size(mcp::kMaxMessageBytes), session));
  const auto served = connection.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  const json::Value answer = streamed_message(*served);
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["result"], json::Value::object());

  // One byte over: the announced length alone is refused.
  Connection over(server.port());
  over.send(split_at_body(mcp_post(ping_of_size(mcp::kMaxMessageBytes + 1), session)).head);
  const auto refused = over.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->body, "Payload Too Large");
  EXPECT_EQ(refused->headers.get("Content-Type"), "text/plain; charset=utf-8");

  // Other routes keep their own limit, far below the one of /mcp.
  Connection other(server.port());
  other.send(split_at_body(request_text("POST", "/register", {{"Content-Type", "application/json"}},
                                        std::string(http::kDefaultBodyLimit + 1, ' ')))
                 .head);
  const auto register_refused = other.read_reply();
  ASSERT_TRUE(register_refused);
  EXPECT_EQ(register_refused->status, 413);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
