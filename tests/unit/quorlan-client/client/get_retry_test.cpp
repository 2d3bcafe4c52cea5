// The retried GET: which failures are tried again, with which waits, and what the
// caller gets in the end.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "client_test_support.hpp"
#include "common/log_setup.hpp"

namespace quorlan_client::testing {
namespace {

// Every test in this file requests this target: url() puts the tracker's base before it,
// attempts() counts GETs to it, and RawReplyServer::url() appends it to its own port.
constexpr const char* kTarget = "/api/agiles?fields=id,name";

// Each test gets a fresh FakeTracker; url() is the full address handed to get_with_retry, and
// attempts() is how many GETs the tracker saw for that target.
class GetRetryTest : public ::testing::Test {
 protected:
  std::string url() const { return tracker.base_url() + kTarget; }
  std::size_t attempts() const { return tracker.count("GET", kTarget); }

  FakeTracker tracker;
};

// Two 503 answers and then a success: the test expects three attempts, backoff waits from the
// default Options rather than fast_options, and one retry log line per failed attempt.
TEST_F(GetRetryTest, ServerErrorsAreRetriedWithTheBackoffAndLogged) {
  // The retry lines are checked for the DEBUG level, so the capture filter must admit debug for
  // quorlan_client or the retries list would stay empty.
  quorlan_mcp::log::CapturedLines log("quorlan_client=debug");
  tracker.on_sequence("GET", kTarget,
                      {FakeAnswer::text(503, "busy"), FakeAnswer::text(503, "busy"), FakeAnswer::json("[1]")});
  auto client = make_client(tracker.base_url(), "tok", Client::Options{});

  Stopwatch watch;
  auto body = run_sync(client->get_with_retry(url(), "application/json"));

  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(body->bytes, "[1]");
  EXPECT_EQ(attempts(), 3u);
  EXPECT_GE(watch.elapsed(), 1000ms);  // 200 ms + 800 ms

  std::vector<std::string> retries;
  for (const auto& line : log.lines())
    if (line.find("retrying GET") != std::string::npos) retries.push_back(line);
  ASSERT_EQ(retries.size(), 2u);
  // attempt=1 is logged after the first failure and attempt=2 after the second; the third,
  // successful attempt logs no retry.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(retries[i].find("DEBUG"), std::string::npos) << retries[i];
    EXPECT_NE(retries[i].find("quorlan_client::client"), std::string::npos) << retries[i];
    EXPECT_NE(retries[i].find("url=" + url()), std::string::npos) << retries[i];
    EXPECT_NE(retries[i].find("attempt=" + std::to_string(i + 1)), std::string::npos) << retries[i];
  }
}

// When every attempt fails with a server error, the caller gets the third answer's status and
// body; the distinct bodies show which answer was kept.
TEST_F(GetRetryTest, ThreeServerErrorsReturnTheLastOne) {
  tracker.on_sequence(
      "GET", kTarget,
      {FakeAnswer::text(502, "first"), FakeAnswer::text(502, "second"), FakeAnswer::text(502, "third")});
  auto client = make_client(tracker.base_url());

  auto body = run_sync(client->get_with_retry(url(), "application/json"));

  EXPECT_EQ(error_text(body), "HTTP 502 from " + url() + ": third");
  EXPECT_EQ(attempts(), 3u);
}

TEST_F(GetRetryTest, OtherStatusesFailAtOnce) {
  // Client errors, including 408 and 429, and 304 are not retried: each must give exactly one
  // attempt and an Http error that carries the status. The 304 answer gets an empty body.
  for (std::uint16_t status : {400, 401, 403, 404, 408, 429, 304}) {
    SCOPED_TRACE(status);
    // The tracker outlives the loop, so its request log is cleared each time to make attempts()
    // count this status alone.
    tracker.clear_requests();
    tracker.on("GET", kTarget, FakeAnswer::text(status, status == 304 ? "" : "no"));
    auto client = make_client(tracker.base_url(), "tok", Client::Options{});

    Stopwatch watch;
    auto body = run_sync(client->get_with_retry(url(), "application/json"));

    ASSERT_FALSE(body.has_value());
    const auto* http = body.error().as<ClientError::Http>();
    ASSERT_NE(http, nullptr) << body.error().to_string();
    EXPECT_EQ(http->status, status);
    EXPECT_EQ(attempts(), 1u);
    // The first default backoff wait is 200 ms, so any retry would push the elapsed time past this
    // bound.
    EXPECT_LT(watch.elapsed(), 200ms);  // no backoff wait
  }
}

// A refused connection is a transport failure and is retried: three attempts, which show up as two
// retry log lines and at least 1000 ms of default backoff.
TEST_F(GetRetryTest, RefusedConnectionIsTriedThreeTimes) {
  // A port that was just free and has no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Binding with a zeroed port lets the kernel choose a free loopback port; getsockname reads it
  // back, and closing the socket leaves that port with no listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string refused_url = base + kTarget;

  quorlan_mcp::log::CapturedLines log("quorlan_client=debug");
  auto client = make_client(base, "tok", Client::Options{});
  Stopwatch watch;
  auto body = run_sync(client->get_with_retry(refused_url, "application/json"));

  // The transport error names the full refused URL twice, once as the target and once inside the
  // source text.
  EXPECT_EQ(error_text(body),
            "transport error to " + refused_url + ": error sending request for url (" + refused_url + ")");
  EXPECT_GE(watch.elapsed(), 1000ms);
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("retrying GET") != std::string::npos; }),
            2);
}

// A stalled answer ends each attempt at the 300 ms timeout, so three attempts take at least 900
// ms; the 5 s bound fails the test if an attempt is not cut off by the timeout.
TEST_F(GetRetryTest, AStalledAnswerTimesOutOnEveryAttempt) {
  tracker.on("GET", kTarget, FakeAnswer::stalled());
  auto options = fast_options();
  options.timeout = 300ms;
  auto client = make_client(tracker.base_url(), "tok", options);

  Stopwatch watch;
  auto body = run_sync(client->get_with_retry(url(), "application/json"));

  EXPECT_EQ(error_text(body), "transport error to " + url() + ": error sending request for url (" + url() + ")");
  EXPECT_EQ(attempts(), 3u);
  EXPECT_GE(watch.elapsed(), 900ms);
  EXPECT_LT(watch.elapsed(), 5s);
}

// A 200 whose body is cut or stalls past the timeout fails as a body-decoding transport error
// after one attempt: once a success head has come, the failure is not retried.
TEST_F(GetRetryTest, ABrokenSuccessBodyIsNotRetried) {
  for (auto fault : {FakeAnswer::Fault::CutBody, FakeAnswer::Fault::StallInBody}) {
    tracker.clear_requests();
    auto answer = FakeAnswer::json(std::string(4000, 'x'));
    answer.fault = fault;
    tracker.on("GET", kTarget, answer);
    auto options = fast_options();
    options.timeout = 300ms;
    auto client = make_client(tracker.base_url(), "tok", options);

    auto body = run_sync(client->get_with_retry(url(), "application/json"));

    ASSERT_FALSE(body.has_value());
    const auto* transport = body.error().as<ClientError::Transport>();
    ASSERT_NE(transport, nullptr) << body.error().to_string();
    EXPECT_EQ(transport->source, "error decoding response body for url (" + url() + ")");
    EXPECT_EQ(attempts(), 1u);
  }
}

// A 503 whose body is cut is still reported as HTTP 503 with an empty body, not as a transport
// error, and is retried like any server error.
TEST_F(GetRetryTest, ABrokenServerErrorBodyKeepsTheStatusAndAnEmptyBody) {
  tracker.on("GET", kTarget, FakeAnswer::cut_body("half of this is lost", 503));
  auto client = make_client(tracker.base_url());

  auto body = run_sync(client->get_with_retry(url(), "application/json"));

  EXPECT_EQ(error_text(body), "HTTP 503 from " + url() + ": ");
  EXPECT_EQ(attempts(), 3u);
}

// A 500 with a cut body on the first attempt is followed by a good answer: the caller gets the
// second body after two attempts.
TEST_F(GetRetryTest, ARecoveredTransportFailureReturnsTheBody) {
  tracker.on_sequence("GET", kTarget, {FakeAnswer::cut_body("xxxxxxxx", 500), FakeAnswer::json("{}")});
  auto client = make_client(tracker.base_url());

  auto body = run_sync(client->get_with_retry(url(), "*/*"));

  ASSERT_TRUE(body.has_value()) << body.error().to_string();
  EXPECT_EQ(body->bytes, "{}");
  EXPECT_EQ(attempts(), 2u);
}

// A server that answers each of up to three connections with `reply` and hangs up.
class RawReplyServer {
 public:
  // Binds to a kernel-chosen loopback port and listens with a backlog of 8; setup failures are
  // recorded as test failures, and the serving thread starts only after port_ is known.
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listener makes a pending accept fail, so serve returns and the join does not
  // block when fewer than three connections came.
  ~RawReplyServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes the server when fewer attempts came
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + kTarget; }
  int served() const { return served_.load(); }

 private:
  // Handles up to three connections in turn: it reads until the end of the request head or until
  // the peer stops sending, then writes the whole reply and closes.
  void serve() {
    for (int i = 0; i < 3; ++i) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::read(conn, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      ++served_;  // counted before the reply, which the client may act on at once
      (void)!::write(conn, reply_.data(), reply_.size());
      ::close(conn);
    }
  }

  std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

// No final status line: an interim 103 alone, or bytes that are no HTTP answer at all.
// Each is no response: a transport failure, tried three times.
TEST(GetRetryRawReplies, AnswersWithoutAFinalStatusLineAreNoResponse) {
  // Neither reply carries a final status line; the test expects each to be treated as no response
  // at all.
  const std::string replies[] = {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", "garbage\r\n\r\n"};
  for (const std::string& reply : replies) {
    RawReplyServer server(reply);
    auto client = make_client("http://127.0.0.1", "tok");

    auto body = run_sync(client->get_with_retry(server.url(), "application/json"));

    ASSERT_FALSE(body.has_value()) << reply;
    EXPECT_EQ(body.error().to_string(),
              "transport error to " + server.url() + ": error sending request for url (" + server.url() + ")")
        << reply;
    // Three served connections mean all three attempts reached the server, one connection each.
    EXPECT_EQ(server.served(), 3) << reply;
  }
}

}  // namespace
}  // namespace quorlan_client::testing
