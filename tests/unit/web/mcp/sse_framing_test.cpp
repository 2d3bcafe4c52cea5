#include "mcp/streamable_http_sse.hpp"

#include <gtest/gtest.h>

namespace quorlan_mcp::mcp {
namespace {

TEST(SseFraming, MessageEventsCarryTheirDataLineByLine) {
  EXPECT_EQ(sse_message(R"({"jsonrpc":"2.0","id":1,"result":{}})"),
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n");
  // Every kind of line break starts a further data line; nothing ends the event early.
  EXPECT_EQ(sse_message("a\nb\r\nc\rd"), "event: message\ndata: a\ndata: b\ndata: c\ndata: d\n\n");
  EXPECT_EQ(sse_message(""), "event: message\ndata: \n\n");
}

TEST(SseFraming, RetryHintAndKeepAlive) {
  EXPECT_EQ(sse_retry(std::chrono::seconds(3)), "retry: 3000\n\n");
  const std::string keep_alive = sse_keep_alive();
  EXPECT_EQ(keep_alive.front(), ':');  // a comment line: no event reaches the client
  EXPECT_TRUE(keep_alive.ends_with("\n\n"));
}

}  // namespace
}  // namespace quorlan_mcp::mcp
