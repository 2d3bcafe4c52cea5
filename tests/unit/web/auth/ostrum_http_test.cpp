/*
 * Exercises OstrumHttp, the client for HTTP calls to Ostrum, against the fake server. It covers
 * bearer GETs, status texts and unfollowed redirects, and failures sorted by the phase they reach.
 * It also covers the answer size cap, time-outs, and the limit on requests in flight. Clients are
 * built from Options through must_create, with time-outs and in-flight limits chosen per test. A
 * failure comes back as a Failure carrying a Kind and a reason.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ostrum_fixture.hpp"
#include "support/run_sync.hpp"

namespace quorlan_mcp::web::oauth_ostrum {
namespace {

using quorlan_test::FakeAnswer;
using quorlan_test::run_sync;
using Kind = OstrumHttp::Failure::Kind;

class OstrumHttpTest : public testing::FakeOstrumTest {};

TEST_F(OstrumHttpTest, BearerGetSendsTokenAndKeepsAnyStatus) {
  // A 401 is still a successful answer. The client returns any status with its body and content
  // type and leaves their meaning to the caller.
  ostrum.on("GET", "/api/rest/users/me?fields=id%2Clogin", FakeAnswer::text(401, "no"));
  const auto answer =
      run_sync(http->get_with_bearer(ostrum.base_url() + "/api/rest/users/me?fields=id%2Clogin", "tok"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->status_text(), "401 Unauthorized");
  EXPECT_EQ(answer->body, "no");
  EXPECT_EQ(answer->content_type, "text/plain; charset=utf-8");

  const auto request = ostrum.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST_F(OstrumHttpTest, StatusTextOfUnknownCode) {
  // 404 has a standard reason phrase. 599 has none, so a placeholder text is used.
  EXPECT_EQ((OstrumHttp::Response{.status = 404, .content_type = {}, .body = {}}).status_text(), "404 Not Found");
  EXPECT_EQ((OstrumHttp::Response{.status = 599, .content_type = {}, .body = {}}).status_text(),
            "599 <unknown status code>");
}

TEST_F(OstrumHttpTest, RedirectIsReturnedNotFollowed) {
  ostrum.on("GET", "/a", FakeAnswer::redirect(ostrum.base_url() + "/b"));
  const auto answer = run_sync(http->get_with_bearer(ostrum.base_url() + "/a", "t"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  // The redirect's target is never requested.
  EXPECT_EQ(ostrum.count("GET", "/b"), 0u);
}

TEST_F(OstrumHttpTest, FailuresByPhase) {
  ostrum.on("GET", "/cut", FakeAnswer::cut_body("0123456789"));
  struct Case {
    std::string name, url, token;
    Kind kind;
  };
  // The Kind follows how far the request got. Build: the token would inject a header line. Send:
  // no request goes out. Body: the head arrived but the body broke off.
  const std::vector<Case> cases = {
      {"header that cannot be sent", ostrum.base_url() + "/x", "a\r\nX-Injected: 1", Kind::Build},
      {"not an http URL", "ftp://127.0.0.1/x", "t", Kind::Send},
      {"nobody listening", "http://127.0.0.1:1/x", "t", Kind::Send},
      {"body broken off", ostrum.base_url() + "/cut", "t", Kind::Body},
  };
  for (const auto& c : cases) {
    const auto answer = run_sync(http->get_with_bearer(c.url, c.token));
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().reason;
    EXPECT_FALSE(answer.error().reason.empty()) << c.name;
  }
  // The build failure stops before sending, so the fake never saw /x.
  EXPECT_EQ(ostrum.count("GET", "/x"), 0u);
}

// An answer past the cap (1 MiB), or announcing more, ends the exchange as soon as that
// shows; one at the cap is read whole.
TEST_F(OstrumHttpTest, AnswersPastTheCapStopReading) {
  constexpr std::uint64_t kCap = 1024 * 1024;
  // What the sockets between the fake and the client may hold once the client stops reading.
  constexpr std::uint64_t kInFlight = 32 * 1024 * 1024;
  const std::string text = "Ostrum's answer is larger than the 1048576-byte limit; reading was stopped";
  const struct {
    const char* target;
    FakeAnswer answer;
    bool too_large;
  } cases[] = {
      {"/endless", FakeAnswer::endless(), true},
      {"/announced", FakeAnswer::announcing(kCap + 1), true},
      {"/at-cap", FakeAnswer::json(std::string(kCap, ' ')), false},
  };
  // A 30-second total time-out ensures the cap, not the clock, ends these exchanges.
  const auto patient = testing::must_create({.connect_timeout = std::chrono::seconds(5),
                                             .total_timeout = std::chrono::seconds(30),
                                             .max_in_flight = 32,
                                             .queue_timeout = std::chrono::seconds(5)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ostrum.on("GET", c.target, c.answer);
    // Bytes are measured per case. The fake may push at most the cap plus what the sockets hold,
    // which shows the client stopped reading early.
    const auto sent_before = ostrum.body_bytes_sent();
    const auto answer = run_sync(patient->get_with_bearer(ostrum.base_url() + c.target, "t"));
    EXPECT_EQ(ostrum.count("GET", c.target), 1u);
    EXPECT_LT(ostrum.body_bytes_sent() - sent_before, kCap + kInFlight);
    // A body of exactly kCap bytes is still accepted whole.
    if (!c.too_large) {
      ASSERT_TRUE(answer) << answer.error().reason;
      EXPECT_EQ(answer->body.size(), kCap);
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, Kind::TooLarge);
    EXPECT_EQ(answer.error().reason, text);
  }
}

// A silent Ostrum ends in a failure after the total time-out, by phase: nothing came
// back (Send), or the head came and the body stopped (Body).
TEST_F(OstrumHttpTest, SilentOstrumTimesOut) {
  ostrum.on("GET", "/silent", FakeAnswer::stalled());
  // half sends its head, then stalls inside its 64 body bytes.
  FakeAnswer half = FakeAnswer::json(std::string(64, 'x'));
  half.fault = FakeAnswer::Fault::StallInBody;
  ostrum.on("GET", "/half", half);
  // impatient has a 300 ms total time-out, so both stalls fail quickly.
  const auto client = testing::must_create(testing::impatient());
  for (const auto& [target, kind] : {std::pair{"/silent", Kind::Send}, std::pair{"/half", Kind::Body}}) {
    const auto answer = run_sync(client->get_with_bearer(ostrum.base_url() + target, "t"));
    ASSERT_FALSE(answer) << target;
    EXPECT_EQ(answer.error().kind, kind) << target << ": " << answer.error().reason;
  }
}

// Beyond the cap a call waits for a place: it goes out when one comes free in time,
// and fails as unsent when none does, without reaching Ostrum.
TEST_F(OstrumHttpTest, CallsBeyondTheCapWaitForAPlace) {
  FakeAnswer slow = FakeAnswer::json("{}");
  slow.fault = FakeAnswer::Fault::Stall;
  slow.stall = std::chrono::milliseconds(400);
  ostrum.on("GET", "/slow", slow);
  ostrum.on("GET", "/quick", FakeAnswer::json("{}"));
  const std::string base = ostrum.base_url();

  // With one place in flight, /quick must wait until /slow, stalled 400 ms, finishes. A 10-second
  // queue wait is long enough.
  const auto patient = testing::must_create({.connect_timeout = std::chrono::seconds(5),
                                             .total_timeout = std::chrono::seconds(5),
                                             .max_in_flight = 1,
                                             .queue_timeout = std::chrono::seconds(10)});
  // The slow call runs on another thread. The loop waits until the fake has seen it, so it holds
  // the place when /quick is sent.
  auto first = std::async(std::launch::async, [&] { return run_sync(patient->get_with_bearer(base + "/slow", "t")); });
  while (ostrum.count("GET", "/slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto second = run_sync(patient->get_with_bearer(base + "/quick", "t"));
  ASSERT_TRUE(second) << second.error().reason;
  ASSERT_TRUE(first.get());

  // Same limit of one, but a 50 ms queue wait is shorter than the 400 ms stall, so the second call
  // gives up before the place frees.
  const auto hasty = testing::must_create({.connect_timeout = std::chrono::seconds(5),
                                           .total_timeout = std::chrono::seconds(5),
                                           .max_in_flight = 1,
                                           .queue_timeout = std::chrono::milliseconds(50)});
  ostrum.clear_requests();
  auto holder = std::async(std::launch::async, [&] { return run_sync(hasty->get_with_bearer(base + "/slow", "t")); });
  while (ostrum.count("GET", "/slow") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto refused = run_sync(hasty->get_with_bearer(base + "/quick", "t"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Send);
  EXPECT_EQ(refused.error().reason, "too many Ostrum requests in flight");
  // The refused call never reached the fake.
  EXPECT_EQ(ostrum.count("GET", "/quick"), 0u);
  ASSERT_TRUE(holder.get());
  // The place is free again.
  EXPECT_TRUE(run_sync(hasty->get_with_bearer(base + "/quick", "t")));
}

}  // namespace
}  // namespace quorlan_mcp::web::oauth_ostrum
