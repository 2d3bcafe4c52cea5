// Large request bodies take room in the service's payload budget before they are
// read: without room in time the request is answered 503 with Retry-After and the
// connection closes; with room given back meanwhile it is served; small bodies never
// wait; the room goes back when the request is done.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "common/memory_budget.hpp"
#include "mcp_service_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
using common::MemoryBudget;

constexpr std::size_t kLarge = 2 * 1024 * 1024;

// A ping padded to `bytes` bytes.
std::string padded_ping(std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
}

// The request in one chunk of the chunked transfer coding.
std::string chunked(std::string text) {
  const std::size_t end = text.find("\r\n\r\n");
  const std::size_t length_at = text.find("Content-Length: ");
  std::string head = text.substr(0, end + 2);  // each header line with its CRLF
  head.erase(length_at, head.find("\r\n", length_at) + 2 - length_at);
  const std::string body = text.substr(end + 4);
  char size[32];
  std::snprintf(size, sizeof size, "%zx", body.size());
  return head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n0\r\n\r\n";
}

struct Case {
  const char* name;
  bool mcp;                    // the /mcp endpoint, else a plain route (/register)
  bool chunked;                // else with Content-Length
  bool release_while_waiting;  // the room is given back while the request waits
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PayloadBudgetTest : public McpServiceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PayloadBudgetTest, LargeBodyWaitsForRoomThenIsServedOrRefused) {
  const Case& c = GetParam();
  Connection connection(server.port());
  const std::string session = c.mcp ? initialize(connection) : "";
  // Other requests hold every byte incoming bodies may have; small ones still go
  // through (the session above began meanwhile).
  auto others = state->payloads->try_reserve(state->payloads->capacity() / 2, MemoryBudget::Priority::Incoming);
  ASSERT_TRUE(others);
  if (c.mcp) {
    connection.send(mcp_post(request_message(2, "ping"), session));
    const auto small = connection.read_reply();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->status, 200);
  }

  const std::string body = padded_ping(kLarge);
  std::string text = c.mcp ? mcp_post(body, session)
                           : request_text("POST", "/register", {{"Content-Type", "application/json"}}, body);
  if (c.chunked) text = chunked(std::move(text));
  const SplitRequest split = split_at_body(text);
  // A body of known length is not sent before it has room; a chunked one is sent at once.
  std::thread sender([&] { connection.send(c.chunked ? text : split.head); });
  if (c.release_while_waiting) {
    while (state->payloads->waiting() == 0) std::this_thread::sleep_for(1ms);
    others.reset();
  }
  sender.join();
  if (c.release_while_waiting && !c.chunked) connection.send(split.body);

  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  if (c.release_while_waiting) {
    // Served: the ping's answer, or the registration's refusal of a body that is no registration.
    EXPECT_EQ(reply->status, c.mcp ? 200 : 400) << reply->body;
  } else {
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->headers.get("Retry-After"), "2");
    EXPECT_EQ(reply->body, http::kBodyBusyText);
    EXPECT_TRUE(connection.closed_by_server(5000));
  }
  connection.set_deadline(std::chrono::steady_clock::now() + 5s);
  // The request's room went back when it was done.
  for (int i = 0; i < 500 && state->payloads->in_use() != (others ? others->bytes() : 0); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->payloads->in_use(), others ? others->bytes() : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PayloadBudgetTest,
    ::testing::Values(Case{"mcp_length_refused", true, false, false}, Case{"mcp_length_served", true, false, true},
                      Case{"mcp_chunked_refused", true, true, false}, Case{"mcp_chunked_served", true, true, true},
                      Case{"route_length_refused", false, false, false},
                      Case{"route_length_served", false, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quorlan_mcp::web::testing
