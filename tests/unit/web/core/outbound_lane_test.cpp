// Calls that wait on a stalled tracker or a silent Ostrum hold only the lane they run
// on: the health check, discovery, the MCP protocol messages and other users' calls
// are answered while they wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp_service_fixture.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using namespace std::chrono_literals;
using db::testing::must;
using quorlan_test::FakeAnswer;

std::string issue_target(const std::string& issue) {
  return "/api/issues/" + issue +
         "?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))";
}

// The tracker body for an issue, with one custom field whose value is the issue id; issue_text
// below is the tool text the service is expected to render from it.
FakeAnswer issue_answer(const std::string& issue) {
  return FakeAnswer::json(R"({"customFields":[{"name":"Key","value":")" + issue + R"("}]})");
}

// The expected tool text: a pretty-printed JSON array with two-space indents.
std::string issue_text(const std::string& issue) {
  return "[\n  {\n    \"name\": \"Key\",\n    \"value\": \"" + issue + "\"\n  }\n]";
}

// A tools/call of list_issue_custom_fields on `issue`, with `id` as its JSON-RPC request id.
std::string custom_fields_call(std::int64_t id, const std::string& issue) {
  return request_message(id, "tools/call",
                         R"({"name":"list_issue_custom_fields","arguments":{"issue_id":")" + issue + R"("}})");
}

// Polls a state the service reaches by itself, for at most a minute.
template <class F>
bool eventually(F done) {
  // 6000 polls of 10 ms each give 60 s; the final call to done() still counts a state reached just
  // after the last sleep.
  for (int i = 0; i < 6000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST_F(McpServiceTest, CallsOnAStalledTrackerHoldNothingElse) {
  constexpr int kStalled = 200;
  constexpr std::string_view kOtherToken = "mcp-token-2";
  // Issues S-1 to S-200 get answers the fake tracker holds until release_held, while B-1 below is
  // answered at once.
  for (int k = 1; k <= kStalled; ++k) {
    const std::string issue = "S-" + std::to_string(k);
    tracker.on("GET", issue_target(issue), FakeAnswer::held(issue_answer(issue)));
  }
  tracker.on("GET", issue_target("B-1"), issue_answer("B-1"));
  // A second user with its own Ostrum token and MCP access token under the fixture's "client-1",
  // so its calls run for another user than the stalled ones.
  const auto other = must(db::upsert_user(state->pool, "ostrum-2", std::nullopt, std::nullopt, false)).id;
  must(db::upsert_ostrum_token(state->pool, state->master_key, other, db::OstrumTokenSet{.access_token = "ostrum-2"}));
  must(db::insert_access_token(state->pool, db::hash_token(kOtherToken), "client-1", other, std::nullopt,
                               db::now_unix() + 3600));

  const auto deadline = std::chrono::steady_clock::now() + 120s;
  Connection control(server.port());
  control.set_deadline(deadline);
  // The control connection's session is shared by all 200 stalled calls and by the ping.
  const std::string session = initialize(control);
  ASSERT_FALSE(session.empty());

  std::vector<std::unique_ptr<Connection>> stalled;
  for (int k = 1; k <= kStalled; ++k) {
    auto& connection = *stalled.emplace_back(std::make_unique<Connection>(server.port()));
    connection.set_deadline(deadline);
    connection.send(mcp_post(custom_fields_call(k, "S-" + std::to_string(k)), session));
  }
  // Only once all 200 are held at the tracker do the checks below show that other requests are
  // answered while those calls wait.
  ASSERT_TRUE(eventually([&] { return tracker.held_count() == kStalled; })) << tracker.held_count();

  // Every stalled call waits at the tracker now.
  const Reply health = fetch(server.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");
  for (const char* discovery : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-authorization-server"})
    EXPECT_EQ(fetch(server.port(), "GET", discovery).status, 200) << discovery;

  // A ping on the very session of the stalled calls; its expected result is an empty object.
  control.send(mcp_post(request_message(1000, "ping"), session));
  const auto pong = control.read_reply();
  ASSERT_TRUE(pong);
  EXPECT_EQ(streamed_message(*pong)["result"], json::Value::object()) << pong->body;

  Connection other_user(server.port());
  other_user.set_deadline(deadline);
  // A whole initialize handshake and a tool call for the other user, made while the 200 calls
  // stall.
  const std::string other_session = initialize(other_user, kOtherToken);
  ASSERT_FALSE(other_session.empty());
  other_user.send(mcp_post(custom_fields_call(1, "B-1"), other_session, kOtherToken));
  const auto other_answer = other_user.read_reply();
  ASSERT_TRUE(other_answer);
  EXPECT_EQ(streamed_message(*other_answer)["result"]["content"][0]["text"], issue_text("B-1")) << other_answer->body;

  // Checked after everything else was answered, so none of those answers came from the stalled
  // calls being let go.
  EXPECT_EQ(tracker.held_count(), static_cast<std::size_t>(kStalled)) << "the stalled calls were still waiting";
  // After release, each stalled connection reads its own answer, with id k and the text of issue
  // S-k.
  tracker.release_held();
  for (int k = 1; k <= kStalled; ++k) {
    const auto reply = stalled[static_cast<std::size_t>(k - 1)]->read_reply();
    ASSERT_TRUE(reply) << k;
    const json::Value message = streamed_message(*reply);
    EXPECT_EQ(message["id"], k) << reply->body;
    EXPECT_EQ(message["result"]["content"][0]["text"], issue_text("S-" + std::to_string(k))) << reply->body;
  }
}

// The sign-in routes over the real server, with an Ostrum that never answers.
class SilentOstrumTest : public ::testing::Test {
 protected:
  // The Ostrum token endpoint the callback posts to; it is registered below with an answer that is
  // held and never released.
  static constexpr std::string_view kTokenTarget = "/api/rest/oauth2/token";

  std::shared_ptr<const AppState> make_state() {
    auto made = std::make_shared<AppState>();
    made->ostrum.issuer = ostrum.base_url() + "/";
    made->ostrum.client_id = "qn-client";
    made->ostrum.callback_base_url = "http://localhost/";
    made->ostrum.scopes = {"offline_access"};
    // Outbound calls to Ostrum give up after 5 s to connect or 5 s in total, run at most 32 at
    // once, and wait at most 5 s in the queue.
    made->ostrum_http = must(oauth_ostrum::OstrumHttp::create(
        {.connect_timeout = 5s, .total_timeout = 5s, .max_in_flight = 32, .queue_timeout = 5s}));
    // The tracker and Ostrum are the same silent fake.
    made->tracker_base_url = ostrum.base_url() + "/";
    made->tracker_handles = must(quorlan_client::HandleStock::create());
    made->public_base_url = "http://localhost";
    made->pool = must(db::connect("sqlite://" + (dir.path() / "store.db").string()));
    made->master_key.fill(1);
    made->session_key.fill(2);
    return made;
  }

  quorlan_test::TempDir dir;
  quorlan_test::FakeTracker ostrum;
  std::shared_ptr<const AppState> state = make_state();
  // The server runs with two I/O threads.
  TestServer server{router(state), 2};
};

TEST_F(SilentOstrumTest, SignInsWaitingOnOstrumFailAfterTheTimeOutAndHoldNothingElse) {
  constexpr int kSignIns = 6;  // more than the server's blocking threads
  ostrum.on("POST", kTokenTarget, FakeAnswer::held(FakeAnswer::json("{}")));  // never released
  // A signed browser session whose state "the-state" matches the callback's state parameter, so
  // each callback goes on to the token exchange.
  const std::string cookie =
      must(signin::sign_session(signin::BrowserSession{"the-state", "the-verifier", std::nullopt, std::nullopt},
                                state->session_key));
  std::vector<std::unique_ptr<Connection>> sign_ins;
  for (int i = 0; i < kSignIns; ++i) {
    auto& connection = *sign_ins.emplace_back(std::make_unique<Connection>(server.port()));
    connection.set_deadline(std::chrono::steady_clock::now() + 60s);
    connection.send(request_text("GET", "/oauth/ostrum/callback?code=c0de&state=the-state",
                                 {{"Cookie", std::string(signin::SESSION_COOKIE) + "=" + cookie}}));
  }
  // All six sign-ins have reached the token endpoint and are waiting there.
  ASSERT_TRUE(eventually([&] { return ostrum.held_count() == kSignIns; })) << ostrum.held_count();

  const Reply health = fetch(server.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(fetch(server.port(), "GET", "/.well-known/oauth-authorization-server").status, 200);
  EXPECT_EQ(ostrum.held_count(), static_cast<std::size_t>(kSignIns)) << "the sign-ins were still waiting";

  // With Ostrum never answering, each sign-in is expected to end as a plain 500, within the 60 s
  // deadline of its connection.
  for (auto& connection : sign_ins) {
    const auto reply = connection->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, "Internal Server Error");
  }
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
