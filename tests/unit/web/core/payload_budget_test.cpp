// Large request bodies take room in the service's payload budget, asked once, for the
// user the bearer check admitted, chunked or not; small ones, and a request refused
// before its handler, take none (its body is not read: the answer comes, then the
// connection closes); a body that finds no room in time is answered 503 with
// Retry-After and the connection closes (at its time-out: connection_limits_test);
// with room given back meanwhile it is served.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_budget.hpp"
#include "mcp/message_limits.hpp"
#include "mcp_service_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
using common::MemoryBudget;

constexpr std::size_t kMiB = 1024 * 1024;

// A ping padded to `bytes` bytes.
std::string padded_ping(std::size_t bytes) {
  const std::string head = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(bytes - head.size() - tail.size(), 'A') + tail;
}

// One chunk of the chunked transfer coding.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// The request with its body in one chunk of the chunked transfer coding.
std::string chunked(std::string text) {
  const SplitRequest split = split_at_body(text);
  std::string head = split.head.substr(0, split.head.size() - 2);  // each header line with its CRLF
  const std::size_t length_at = head.find("Content-Length: ");
  head.erase(length_at, head.find("\r\n", length_at) + 2 - length_at);
  return head + "Transfer-Encoding: chunked\r\n\r\n" + chunk(split.body) + "0\r\n\r\n";
}

// A request head announcing a large body that never comes. Each is answered without
// its body, reserves nothing while its connection stays open, and the connection is
// closed after the answer; meanwhile a signed-in user's large message is served.
TEST_F(McpServiceTest, RequestsRefusedBeforeTheirHandlerTakeNoRoomAndLeaveTheBodyUnread) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers mcp = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
  const auto with = [](Headers headers, std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  const std::string over_limit = "Failed to buffer the request body: length limit exceeded";
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::size_t announced;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no token", "POST", "/mcp", mcp, 4 * kMiB, 401, "Unauthorized"},
      {"bad token", "POST", "/mcp", with(mcp, "Authorization", "Bearer not-a-token"), 4 * kMiB, 401, "Unauthorized"},
      {"unknown route", "POST", "/nowhere", {}, 4 * kMiB, 404, ""},
      {"wrong method", "PUT", "/register", {}, 4 * kMiB, 405, ""},
      {"over the /mcp limit", "POST", "/mcp", with(mcp, "Authorization", "Bearer " + std::string(kAccessToken)),
       mcp::kMaxMessageBytes + 1, 413, "Payload Too Large"},
      {"small-body OAuth route", "POST", "/token", {{"Content-Type", "application/x-www-form-urlencoded"}}, 4 * kMiB,
       413, over_limit},
      {"registration", "POST", "/register", {{"Content-Type", "application/json"}}, 4 * kMiB, 413, over_limit},
      {"just over the small-body limit", "POST", "/register", {{"Content-Type", "application/json"}},
       http::kSmallBodyLimit + 1, 413, over_limit},
      {"health check", "GET", "/healthz", {}, 4 * kMiB, 200, "ok"},
      {"preflight", "OPTIONS", "/mcp", {{"Origin", "http://elsewhere"}, {"Access-Control-Request-Method", "POST"}},
       4 * kMiB, 200, ""},
  };
  std::vector<std::unique_ptr<Connection>> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& connection = *held.emplace_back(std::make_unique<Connection>(server.port()));
    connection.send(request_text(c.method, c.target, with(c.headers, "Content-Length", std::to_string(c.announced))));
    // Answered with none of the body sent.
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->headers.get("Connection"), "close");
    EXPECT_EQ(state->payloads->in_use(), 0u);
  }

  // The heads still open leave the room to a signed-in user's message.
  Connection user(server.port());
  const std::string session = initialize(user);
  user.send(mcp_post(padded_ping(2 * kMiB), session));
  const auto served = user.read_reply();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_TRUE(eventually([&] { return state->payloads->in_use() == 0; }));
}

// A message sent in pieces, for the signed-in user, asks once for the most it holds:
// with its length announced, that length from its first byte; chunked, the message
// limit once it passes what the table bounds alone.
class BodyRoomTest : public McpServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BodyRoomTest, RoomIsAskedOnceForTheMostTheBodyHolds) {
  const bool is_chunked = GetParam();
  Connection connection(server.port());
  const std::string session = initialize(connection);
  const std::string owner = std::to_string(user_id);
  const std::string body = padded_ping(4 * kMiB + kMiB / 2);
  std::string text = mcp_post(body, session);
  if (is_chunked) text = chunked(std::move(text));
  connection.send(split_at_body(text).head);

  std::size_t sent = 0;
  for (const std::size_t upto : {kMiB / 2, kMiB + kMiB / 2, 3 * kMiB + 12345, body.size()}) {
    SCOPED_TRACE(upto);
    const std::string_view piece = std::string_view(body).substr(sent, upto - sent);
    connection.send(is_chunked ? chunk(piece) : std::string(piece));
    sent = upto;
    if (sent == body.size()) break;
    const std::size_t most = is_chunked ? mcp::kMaxMessageBytes : body.size();
    EXPECT_TRUE(eventually([&] { return state->payloads->in_use() == most; })) << state->payloads->in_use();
    EXPECT_EQ(state->payloads->in_use(owner), state->payloads->in_use());
  }
  if (is_chunked) connection.send("0\r\n\r\n");
  const auto reply = connection.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(streamed_message(*reply)["id"], 1);
  EXPECT_TRUE(eventually([&] { return state->payloads->in_use() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Framing, BodyRoomTest, ::testing::Bool(),
                         [](const auto& param_info) { return std::string(param_info.param ? "chunked" : "content_length"); });

struct Case {
  const char* name;
  bool chunked;                // else with Content-Length
  std::size_t free;            // room left to incoming bodies by other requests
  bool release_while_waiting;  // the other requests give their room back while it waits
  int status;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class PayloadBudgetTest : public McpServiceTest, public ::testing::WithParamInterface<Case> {};

// A 2.5 MiB message with room left for what it asks is served at once, else it waits
// for room given back and is served; chunked or not alike (chunked, it asks for the
// message limit).
TEST_P(PayloadBudgetTest, LargeBodyIsServedOrWaitsForRoom) {
  const Case& c = GetParam();
  Connection connection(server.port());
  const std::string session = initialize(connection);
  // Others hold the rest of the budget.
  std::vector<MemoryBudget::Reservation> others;
  auto room = state->payloads->try_reserve("", state->payloads->capacity() - c.free);
  ASSERT_TRUE(room);
  others.push_back(std::move(*room));
  // Small messages never wait.
  connection.send(mcp_post(request_message(2, "ping"), session));
  const auto small = connection.read_reply();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);

  std::string text = mcp_post(padded_ping(2 * kMiB + kMiB / 2), session);
  if (c.chunked) text = chunked(std::move(text));
  // Sent aside: the server stops reading while the body waits for room.
  std::thread sender([&] { connection.send(text); });
  if (c.release_while_waiting) {
    EXPECT_TRUE(eventually([&] { return state->payloads->waiting() > 0; }));
    others.clear();
  }
  const auto reply = connection.read_reply();
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, c.status) << reply->body;
  if (c.status == 503) {
    EXPECT_EQ(reply->headers.get("Retry-After"), "2");
    EXPECT_EQ(reply->body, http::kBodyBusyText);
    EXPECT_TRUE(connection.closed_by_server(5000));
  }
  // The request's room went back when it was done.
  std::size_t left = 0;
  for (const auto& held : others) left += held.bytes();
  EXPECT_TRUE(eventually([&] { return state->payloads->in_use() == left; }));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, PayloadBudgetTest,
    ::testing::Values(Case{"length_fits", false, 3 * kMiB, false, 200},
                      Case{"chunked_fits", true, mcp::kMaxMessageBytes + kMiB, false, 200},
                      Case{"length_served_after_waiting", false, 2 * kMiB, true, 200},
                      Case{"chunked_served_after_waiting", true, 2 * kMiB, true, 200}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Callers without an account send small bodies only, which take no room: many bodies
// trickling into /token leave an honest token request its answer at once.
TEST_F(McpServiceTest, TricklingSmallBodiesLeaveAnHonestTokenRequestItsAnswer) {
  const std::vector<std::pair<std::string, std::string>> form = {
      {"Content-Type", "application/x-www-form-urlencoded"}};
  std::vector<std::unique_ptr<Connection>> trickling;
  for (int i = 0; i < 50; ++i) {
    auto& connection = *trickling.emplace_back(std::make_unique<Connection>(server.port()));
    auto headers = form;
    headers.emplace_back("Content-Length", std::to_string(http::kSmallBodyLimit));
    connection.send(request_text("POST", "/token", headers) + "grant_type=");
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(state->payloads->in_use(), 0u);
  const auto started = std::chrono::steady_clock::now();
  Connection honest(server.port());
  const std::string body = "grant_type=authorization_code&code=unknown&redirect_uri=http%3A%2F%2Flocalhost%2Fcb";
  honest.send(request_text("POST", "/token", form, body));
  const auto reply = honest.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->status, 503);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
