// The shared request path: what goes on the wire (method, header lines, a body in
// pieces), whose head comes back (the final answer's, or the redirect's when not
// followed), how a failed exchange is classified, and how the answer's body is held.
#include "quorlan-client/http_exchange.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "allocation_hook.hpp"
#include "client_test_support.hpp"

namespace quorlan_client::testing {
namespace {

using Kind = http::Failure::Kind;
using quorlan_mcp::web::testing::CountedAllocations;
using quorlan_mcp::web::testing::FailingAllocations;

// One mebibyte; body sizes and allocation thresholds below are given in it.
constexpr std::size_t kMiB = 1024 * 1024;

// Calls http::exchange directly over a fresh HandleStock pool, without a Client and its retries;
// run_sync drives each exchange to its Outcome.
class HttpExchangeTest : public ::testing::Test {
 protected:
  // Every request gets 2 s connect and total timeouts, and redirects are followed only when follow
  // is true. The body pieces are views, so their strings must stay alive until run_sync returns.
  http::Outcome send(std::string_view method, const std::string& url, std::vector<std::string> headers = {},
                     std::vector<std::string_view> body = {}, bool follow = false) {
    return run_sync(http::exchange(*pool, {.method = method,
                                           .url = url,
                                           .headers = headers,
                                           .body = body,
                                           .connect_timeout = 2s,
                                           .total_timeout = 2s,
                                           .follow_redirects = follow}));
  }

  // Sends a plain GET with no extra headers and with max_body as the largest body the exchange may
  // keep.
  http::Outcome get(const std::string& url, std::uint64_t max_body) {
    return run_sync(http::exchange(*pool, {.method = "GET",
                                           .url = url,
                                           .headers = {},
                                           .body = {},
                                           .connect_timeout = 2s,
                                           .total_timeout = 2s,
                                           .follow_redirects = false,
                                           .max_body = max_body}));
  }

  FakeTracker tracker;
  std::shared_ptr<HandleStock> pool = HandleStock::create().value();
};

TEST_F(HttpExchangeTest, MethodHeadersAndBodyPiecesGoOutAsGiven) {
  struct Case {
    std::string method;
    std::vector<std::string_view> body;
    std::string sent;
  };
  // The last case splits the body into four pieces, one of them empty; they must arrive joined in
  // order, "head|" + "" + "content|" + "tail" giving "head|content|tail".
  const std::vector<Case> cases = {
      {"GET", {}, ""},
      {"DELETE", {}, ""},
      {"POST", {}, ""},
      {"POST", {"a=1&b=2"}, "a=1&b=2"},
      {"POST", {"head|", "", "content|", "tail"}, "head|content|tail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.sent);
    tracker.clear_requests();
    tracker.on(c.method, "/x", FakeAnswer::json("{}"));
    const auto answer = send(c.method, tracker.base_url() + "/x", {"X-One: 1", "Accept: text/plain"}, c.body);
    ASSERT_TRUE(answer) << answer.error().reason;
    EXPECT_EQ(answer->head.status, 200);
    const auto request = tracker.requests().at(0);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.body, c.sent);
    EXPECT_EQ(request.header("X-One"), "1");
    EXPECT_EQ(request.header("Accept"), "text/plain");
    // No request, with or without a body, may carry an Expect header.
    EXPECT_EQ(request.header_count("Expect"), 0u);
  }
}

// /a redirects to /b. Followed, the head is /b's: status 201, a case-insensitive lookup that
// returns the first X-Final with its spaces trimmed, and none of the hop's headers. Not followed,
// the 302 head with its Location and X-Hop comes back.
TEST_F(HttpExchangeTest, HeadIsTheFinalAnswers) {
  FakeAnswer hop = FakeAnswer::redirect(tracker.base_url() + "/b");
  hop.headers.emplace_back("X-Hop", "1");
  FakeAnswer last = FakeAnswer::text(201, "done");
  last.headers = {{"X-Final", "  first  "}, {"x-final", "second"}};
  tracker.on("GET", "/a", hop);
  tracker.on("GET", "/b", last);

  const auto followed = send("GET", tracker.base_url() + "/a", {}, {}, true);
  ASSERT_TRUE(followed) << followed.error().reason;
  EXPECT_EQ(followed->head.status, 201);
  EXPECT_EQ(followed->body, "done");
  EXPECT_EQ(followed->head.header("x-FINAL"), "first");
  EXPECT_EQ(followed->head.header("X-Hop"), std::nullopt);
  EXPECT_EQ(followed->head.header("Location"), std::nullopt);

  const auto kept = send("GET", tracker.base_url() + "/a");
  ASSERT_TRUE(kept) << kept.error().reason;
  EXPECT_EQ(kept->head.status, 302);
  EXPECT_EQ(kept->head.header("location"), tracker.base_url() + "/b");
  EXPECT_EQ(kept->head.header("X-Hop"), "1");
}

// Each failure carries a kind, a non-empty reason and a head; head.complete is expected only where
// an answer's head came before the failure, as with the body broken off after a 200.
TEST_F(HttpExchangeTest, FailuresByKind) {
  tracker.on("GET", "/cut", FakeAnswer::cut_body("0123456789"));
  struct Case {
    std::string name, url;
    std::vector<std::string> headers;
    Kind kind;
    bool head_complete;
  };
  // Port 1 on loopback stands for a closed port; the two header cases target /x, which the tracker
  // must never see requested.
  const std::vector<Case> cases = {
      {"header line with a line break", tracker.base_url() + "/x", {"X-A: a\r\nX-Injected: 1"}, Kind::header, false},
      {"header line with DEL", tracker.base_url() + "/x", {"X-A: a\x7f"}, Kind::header, false},
      {"not an http URL", "ftp://127.0.0.1/x", {}, Kind::unsupported_protocol, false},
      {"nobody listening", "http://127.0.0.1:1/x", {}, Kind::transfer, false},
      {"body broken off", tracker.base_url() + "/cut", {}, Kind::transfer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = send("GET", c.url, c.headers);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind) << answer.error().reason;
    EXPECT_FALSE(answer.error().reason.empty());
    EXPECT_EQ(answer.error().head.complete, c.head_complete);
    if (c.head_complete) {
      EXPECT_EQ(answer.error().head.status, 200);
    }
  }
  // Bad header lines stop the exchange before any request reaches the tracker.
  EXPECT_EQ(tracker.count("GET", "/x"), 0u);
}

// A body up to max_body comes back whole; one byte more ends the exchange with the
// answer's head kept.
TEST_F(HttpExchangeTest, BodyIsKeptUpToItsLimit) {
  tracker.on("GET", "/x", FakeAnswer::text(200, "12345"));
  const std::string url = tracker.base_url() + "/x";
  // A limit of 5 equals the body length and 6 exceeds it; both return the body whole, so a body
  // exactly at max_body is kept.
  for (const std::uint64_t limit : {5u, 6u}) {
    const auto answer = get(url, limit);
    ASSERT_TRUE(answer) << answer.error().reason;
    EXPECT_EQ(answer->body, "12345");
  }
  // With a limit of 4, the fifth byte ends the exchange as body_too_large, with the limit in the
  // reason and the 200 head kept.
  const auto cut = get(url, 4);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::body_too_large);
  EXPECT_EQ(cut.error().reason, "body larger than 4 bytes");
  EXPECT_EQ(cut.error().head.status, 200);
}

// A body whose length is announced is held in one buffer of that length, allocated once,
// at its first bytes (the exchange runs on this thread, the fake tracker on its own).
TEST_F(HttpExchangeTest, AnAnnouncedBodyIsAllocatedOnce) {
  // The length is not a round number, so a capacity equal to it shows the buffer was sized from
  // the announced length rather than grown.
  const std::string body(3 * kMiB + 7, 'b');
  tracker.on("GET", "/sized", FakeAnswer::text(200, body));
  std::optional<http::Outcome> answer;
  std::size_t allocations = 0;
  {
    // The counter lives only around the exchange, so the checks below do not add to the count.
    CountedAllocations counted(64 * 1024);
    answer = get(tracker.base_url() + "/sized", 64 * kMiB);
    allocations = counted.count();
  }
  ASSERT_TRUE(*answer) << (*answer).error().reason;
  EXPECT_EQ((*answer)->body, body);
  EXPECT_EQ((*answer)->body.capacity(), body.size());
  EXPECT_EQ(allocations, 1u);
}

// A body whose buffer cannot be allocated fails its transfer from libcurl's write
// callback, with no exception crossing libcurl, as a body without room does (for the
// tracker client: "the server is busy"); the process and the next transfer go on.
TEST_F(HttpExchangeTest, ABodyThatCannotBeAllocatedFailsItsTransferOnly) {
  // /announced claims 8 MiB but sends 64 KiB, and /endless has no length; both need a buffer
  // beyond the 4 MiB given to FailingAllocations below, one at the first bytes and one while
  // growing.
  FakeAnswer announced = FakeAnswer::json(std::string(64 * 1024, ' '));
  announced.content_length = 8 * kMiB;  // its buffer is taken at the first bytes
  tracker.on("GET", "/announced", announced);
  tracker.on("GET", "/endless", FakeAnswer::endless());  // its buffer doubles
  tracker.on("GET", "/x", FakeAnswer::json("{}"));
  for (const char* path : {"/announced", "/endless"}) {
    SCOPED_TRACE(path);
    std::optional<http::Outcome> answer;
    {
      FailingAllocations failing(4 * kMiB);
      answer = get(tracker.base_url() + path, 64 * kMiB);
    }
    ASSERT_FALSE(*answer);
    // The failure is no_room with an out-of-memory reason, and the 200 head that came before it is
    // kept.
    EXPECT_EQ((*answer).error().kind, Kind::no_room);
    EXPECT_NE((*answer).error().reason.find("out of memory"), std::string::npos) << (*answer).error().reason;
    EXPECT_EQ((*answer).error().head.status, 200);

    // Outside the failing scope the next exchange over the same pool succeeds, so the failed
    // transfer left the pool usable.
    const auto next = get(tracker.base_url() + "/x", 64 * kMiB);
    ASSERT_TRUE(next) << next.error().reason;
    EXPECT_EQ(next->body, "{}");
  }

  // Through a Client the same failure becomes ClientError::Busy and is not retried: the count of 2
  // is one request from the loop above plus this one.
  auto client = make_client(tracker.base_url());
  ClientResult<json::Value> busy = json::Value();
  {
    FailingAllocations failing(4 * kMiB);
    busy = run_sync(client->get_json<json::Value>("/announced"));
  }
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().as<ClientError::Busy>(), nullptr) << busy.error().to_string();
  EXPECT_EQ(tracker.count("GET", "/announced"), 2u) << "never tried again";
}

// An event loop that ends while an exchange waits for its answer drops the exchange:
// its coroutine is destroyed, never resumed, and the pool's handle serves the next one.
TEST_F(HttpExchangeTest, AnExchangeLeftByItsEventLoopIsDropped) {
  // The held answer keeps /held pending on the tracker until release_held is called.
  tracker.on("GET", "/held", FakeAnswer::held(FakeAnswer::json("{}")));
  tracker.on("GET", "/x", FakeAnswer::json("{}"));
  const std::string url = tracker.base_url() + "/held";
  const http::Request request{.method = "GET",
                              .url = url,
                              .headers = {},
                              .body = {},
                              .connect_timeout = 2s,
                              .total_timeout = 5s,
                              .follow_redirects = false};
  bool resumed = false;
  {
    boost::asio::io_context loop;
    // The completion handler only sets resumed; the test requires that it never runs.
    boost::asio::co_spawn(loop, http::exchange(*pool, request),
                          [&](std::exception_ptr, const http::Outcome&) { resumed = true; });
    // Runs the loop in 10 ms slices, for up to about 5 s, until the tracker holds the request;
    // leaving the block then destroys the loop with the exchange still waiting.
    for (int i = 0; i < 500 && tracker.held_count() == 0; ++i) loop.run_for(10ms);
    ASSERT_EQ(tracker.held_count(), 1u);
  }
  EXPECT_FALSE(resumed);
  // Released only after the loop is gone; the /x exchange that follows then checks that the pool
  // still serves a new one.
  tracker.release_held();

  const auto next = send("GET", tracker.base_url() + "/x");
  ASSERT_TRUE(next) << next.error().reason;
  EXPECT_EQ(next->head.status, 200);
}

// Absolute http and https URLs count as web, even with a space or non-ASCII in the path; other
// schemes are other_scheme, and relative or empty strings are malformed.
TEST(HttpCheckUrl, OnlyAbsoluteWebUrls) {
  const std::pair<std::string, http::UrlCheck> cases[] = {
      {"http://127.0.0.1:8080/api", http::UrlCheck::web},
      {"https://tracker.example/a b/é", http::UrlCheck::web},
      {"ftp://tracker.example/", http::UrlCheck::other_scheme},
      {"file:///etc/passwd", http::UrlCheck::other_scheme},
      {"/api/users", http::UrlCheck::malformed},
      {"", http::UrlCheck::malformed},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(http::check_url(url), expected) << url;
}

}  // namespace
}  // namespace quorlan_client::testing
