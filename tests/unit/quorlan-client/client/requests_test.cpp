// What goes on the wire: URLs, headers and bodies of GET, POST, DELETE and the
// multipart upload; POST and DELETE are sent once; requests that cannot be built.
#include <atomic>
#include <thread>
#include <vector>

#include "client_test_support.hpp"
#include "common/log_setup.hpp"

namespace quorlan_client::testing {
namespace {

// Fixture for the request tests. googletest builds a new one for each TEST_F, so every test starts
// with its own fake tracker, with no routes and no recorded requests.
class RequestsTest : public ::testing::Test {
 protected:
  // Answers the routes set with on() at base_url() and records each request it receives, with its
  // method, target, headers and body, so the tests can check them afterwards.
  FakeTracker tracker;
};

// `count` GETs of `path`, one after the other; how many succeeded.
Task<int> get_in_turn(const Client& client, std::string_view path, int count) {
  // Counts the reads that come back with a value. A failed GET is skipped, not passed on.
  int succeeded = 0;
  for (int i = 0; i < count; ++i) {
    // Each GET is awaited before the next one starts, so the calls never overlap. The
    // connection-reuse test relies on this to see a single connection.
    if (co_await client.get_json<json::Value>(path)) ++succeeded;
  }
  co_return succeeded;
}

TEST(ClientCreate, RemovesEveryTrailingSlashAndKeepsTheToken) {
  struct Case {
    std::string given;
    std::string kept;
  };
  const Case cases[] = {
      {"https://tracker.test", "https://tracker.test"},
      {"https://tracker.test/", "https://tracker.test"},
      {"https://tracker.test///", "https://tracker.test"},
      {"https://tracker.test/quorlan/", "https://tracker.test/quorlan"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) {
    // The token's leading space and trailing tab must come back unchanged, because the client does
    // not trim it.
    auto client = make_client(c.given, " tok\t");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->base_url(), c.kept);
    EXPECT_EQ(client->token(), " tok\t");
  }
}

// The base URL is given with three trailing slashes, so the target must arrive without a doubled
// slash. Only Host, Authorization and Accept may be sent. Any other header, such as a user agent
// or a content type on a GET, fails the loop below with its name and value.
TEST_F(RequestsTest, GetSendsBearerAndAcceptAndNothingElse) {
  tracker.on("GET", "/api/agiles?fields=id,name", FakeAnswer::json("[]"));
  auto client = make_client(tracker.base_url() + "///", "secret-token");

  auto boards = run_sync(client->get_json<std::vector<json::Value>>("/api/agiles?fields=id,name"));

  ASSERT_TRUE(boards.has_value()) << boards.error().to_string();
  const auto requests = tracker.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/agiles?fields=id,name");
  EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(request.header("Accept"), "application/json");
  // The counts catch a header sent twice, which the single-value header() lookup would not show.
  EXPECT_EQ(request.header_count("Accept"), 1u);
  EXPECT_EQ(request.header_count("Authorization"), 1u);
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(name == "Host" || name == "Authorization" || name == "Accept") << name << ": " << value;
  }
  EXPECT_TRUE(request.body.empty());
}

// get_with_retry takes a full URL rather than a path under the base. It sends the Accept value it
// is given in place of application/json. An empty token still yields the header, as "Bearer " with
// its trailing space.
TEST_F(RequestsTest, TheAcceptValueIsTheCallersAndAnEmptyTokenStillSendsBearer) {
  tracker.on("GET", "/files/a.png?sign=x", FakeAnswer::text(200, "\x89PNG"));
  auto client = make_client(tracker.base_url(), "");

  auto bytes = run_sync(client->get_with_retry(tracker.base_url() + "/files/a.png?sign=x", "*/*"));

  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  // The answer comes back as raw bytes, decoded neither as JSON nor as text.
  EXPECT_EQ(bytes->bytes, "\x89PNG");
  const auto request = tracker.requests().at(0);
  EXPECT_EQ(request.header("Accept"), "*/*");
  EXPECT_EQ(request.header("Authorization"), "Bearer ");
}

// The target is encoded before the call: the space, the slash inside the id and the two UTF-8
// bytes become %20, %2F and %C3%A9. The wire target proves the client passes those escapes through
// as they are, without encoding the % signs again.
TEST_F(RequestsTest, EncodedValuesReachTheTrackerAsSent) {
  const std::string target = "/api/issues/" + percent_encode_unreserved("A B/\xC3\xA9") + "?fields=id,summary";
  tracker.on("GET", target, FakeAnswer::json("{}"));
  auto client = make_client(tracker.base_url());

  auto issue = run_sync(client->get_json<json::Value>(target));

  ASSERT_TRUE(issue.has_value()) << issue.error().to_string();
  EXPECT_EQ(tracker.requests().at(0).target, "/api/issues/A%20B%2F%C3%A9?fields=id,summary");
}

// Here the URL is given raw. The spaces in the path and query and the UTF-8 bytes must become %20
// and %C3%A9 on the wire, and the tracker is set up only for that encoded target.
TEST_F(RequestsTest, BlanksAndNonAsciiInAGivenUrlAreEncodedOnTheWire) {
  tracker.on("GET", "/files/my%20caf%C3%A9.png?sign=a%20b", FakeAnswer::text(200, "img"));
  auto client = make_client(tracker.base_url());

  auto bytes = run_sync(client->get_with_retry(tracker.base_url() + "/files/my caf\xC3\xA9.png?sign=a b", "*/*"));

  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(bytes->bytes, "img");
}

TEST_F(RequestsTest, PostSendsCompactJsonInInsertionOrder) {
  // The answer "not even JSON" is accepted because post_json_no_content never reads the body.
  tracker.on("POST", "/api/commands", FakeAnswer::text(200, "not even JSON"));
  auto client = make_client(tracker.base_url(), "tok");
  json::Value body = json::Value::object();
  body["query"] = "for me \"now\"";
  body["issues"] = json::Value::array({json::Value{{"idReadable", "A-1"}}});

  auto sent = run_sync(client->post_json_no_content("/api/commands", body));

  ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
  const auto request = tracker.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  // The body is compact, its members stay in insertion order (query before issues, not sorted) and
  // the inner quotes are escaped.
  EXPECT_EQ(request.body, R"({"query":"for me \"now\"","issues":[{"idReadable":"A-1"}]})");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header_count("Content-Type"), 1u);
  // libcurl may add "Expect: 100-continue" to a POST on its own; this pins that no Expect header
  // reaches the tracker.
  EXPECT_FALSE(request.header("Expect").has_value());
}

TEST_F(RequestsTest, PostJsonDecodesTheAnswer) {
  tracker.on("POST", "/api/issues?fields=id", FakeAnswer::json(R"({"id":"2-7"})"));
  auto client = make_client(tracker.base_url());

  auto created = run_sync(client->post_json<json::Value>("/api/issues?fields=id", json::Value::object()));

  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  EXPECT_EQ((*created)["id"], "2-7");
}

// delete_ drops the answer "whatever" unread. It sends Accept but neither a body nor a
// Content-Type.
TEST_F(RequestsTest, DeleteSendsNoBodyAndDropsTheAnswer) {
  tracker.on("DELETE", "/api/issues/A-1", FakeAnswer::text(200, "whatever"));
  auto client = make_client(tracker.base_url());

  auto deleted = run_sync(client->delete_("/api/issues/A-1"));

  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  const auto request = tracker.requests().at(0);
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_FALSE(request.header("Content-Type").has_value());
  EXPECT_TRUE(request.body.empty());
}

// None of these failures (an error status, a body cut short, an answer that never comes) leads to
// a second POST or DELETE; each count at the end is exactly one.
TEST_F(RequestsTest, PostAndDeleteAreNeverRepeated) {
  tracker.on("POST", "/api/commands", FakeAnswer::text(500, "boom"));
  tracker.on("POST", "/api/issues", FakeAnswer::cut_body("{\"id\":\"1\"}"));
  tracker.on("DELETE", "/api/issues/A-1", FakeAnswer::text(503, "later"));
  tracker.on("DELETE", "/api/issues/A-2", FakeAnswer::stalled());
  auto options = fast_options();
  // The stalled answer never completes, so this timeout bounds how long the DELETE to
  // /api/issues/A-2 waits before it fails.
  options.timeout = 300ms;
  auto client = make_client(tracker.base_url(), "tok", options);
  const auto base = tracker.base_url();

  // An error status reads as "HTTP <status> from <full url>: <answer body>".
  EXPECT_EQ(error_text(run_sync(client->post_json_no_content("/api/commands", json::Value::object()))),
            "HTTP 500 from " + base + "/api/commands: boom");
  // A body cut short shows up as a Transport error, not as a decoding error.
  EXPECT_NE(
      run_sync(client->post_json<json::Value>("/api/issues", json::Value::object())).error().as<ClientError::Transport>(),
      nullptr);
  EXPECT_EQ(error_text(run_sync(client->delete_("/api/issues/A-1"))),
            "HTTP 503 from " + base + "/api/issues/A-1: later");
  // The timeout shows up as a transport error whose text names the full URL twice.
  EXPECT_EQ(
      error_text(run_sync(client->delete_("/api/issues/A-2"))),
      "transport error to " + base + "/api/issues/A-2: error sending request for url (" + base + "/api/issues/A-2)");

  EXPECT_EQ(tracker.count("POST", "/api/commands"), 1u);
  EXPECT_EQ(tracker.count("POST", "/api/issues"), 1u);
  EXPECT_EQ(tracker.count("DELETE", "/api/issues/A-1"), 1u);
  EXPECT_EQ(tracker.count("DELETE", "/api/issues/A-2"), 1u);
}

// The body must be exactly one part: the boundary line, a Content-Disposition with the field and
// file names, a blank line, the content, then the closing boundary with its trailing dashes. No
// Content-Type is expected inside the part.
TEST_F(RequestsTest, MultipartSendsOneFilePart) {
  // The length 15 keeps the NUL byte, which would otherwise end the literal. The content also
  // holds CRLF and "--", so it must travel as raw bytes that do not end the part early.
  const std::string content("bin\0ary\r\n--data", 15);
  tracker.on("POST", "/api/issues/A-1/attachments?fields=id", FakeAnswer::json(R"([{"id":"8-1"}])"));
  auto client = make_client(tracker.base_url(), "tok");

  auto answer = run_sync(client->post_multipart_json<json::Value>("/api/issues/A-1/attachments?fields=id",
                                                                  MultipartFile{"file", "notes.txt", content}));

  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_EQ((*answer)[0]["id"], "8-1");
  const auto request = tracker.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  EXPECT_EQ(request.header("Accept"), "application/json");
  const auto type = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is the client's choice, so it is read back from the header rather than fixed.
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(request.body, "--" + boundary + "\r\n" +
                              "Content-Disposition: form-data; name=\"file\"; filename=\"notes.txt\"\r\n\r\n" +
                              content + "\r\n--" + boundary + "--\r\n");
}

// The quote and CRLFs in the file name must not close the filename parameter and open a new header
// line or part. A NUL byte in the name is refused before sending.
TEST_F(RequestsTest, MultipartFileNamesCannotAddHeadersOrParts) {
  tracker.on("POST", "/up", FakeAnswer::json("[]"));
  auto client = make_client(tracker.base_url());

  auto answer =
      run_sync(client->post_multipart("/up", MultipartFile{"file", "a\".txt\r\nX-Injected: 1\r\n\r\nevil", "x"}));

  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  const auto body = tracker.requests().at(0).body;
  // The search includes the leading CRLF, so the injected text may still appear escaped inside the
  // filename, but never at the start of a line.
  EXPECT_EQ(body.find("\r\nX-Injected"), std::string::npos) << body;
  EXPECT_EQ(body.find("\r\nevil"), std::string::npos) << body;

  auto refused = run_sync(client->post_multipart("/up", MultipartFile{"file", std::string("a\0b", 3), "x"}));
  EXPECT_NE(error_text(refused).find(": builder error"), std::string::npos);
  // Still one request, so the refused upload never reached the tracker.
  EXPECT_EQ(tracker.requests().size(), 1u);
}

TEST_F(RequestsTest, MultipartWithAnEmptyFile) {
  tracker.on("POST", "/up", FakeAnswer::json("[]"));
  auto client = make_client(tracker.base_url());

  ASSERT_TRUE(run_sync(client->post_multipart("/up", MultipartFile{"file", "empty.txt", ""})).has_value());
  const auto request = tracker.requests().at(0);
  const std::string boundary =
      request.header("Content-Type")->substr(std::string("multipart/form-data; boundary=").size());
  // With empty content, the blank line after the part headers is followed at once by the CRLF
  // before the closing boundary.
  EXPECT_NE(request.body.find("filename=\"empty.txt\"\r\n\r\n\r\n--" + boundary + "--"), std::string::npos)
      << request.body;
}

// A token holding LF, CR, NUL, BEL (0x07) or DEL (0x7f), and a base that is empty or not a URL,
// all fail before anything is sent, for GET, POST and DELETE alike. The error names the URL that
// would have been used, base plus path, so for the empty base it is just "/api/users/me". A tab is
// allowed, as ATabInTheTokenIsSent shows.
TEST_F(RequestsTest, UnsendableRequestsFailAsBuilderErrors) {
  struct Case {
    std::string base_url;
    std::string token;
  };
  const Case cases[] = {
      {tracker.base_url(), "line\nfeed"},
      {tracker.base_url(), "carriage\rreturn"},
      {tracker.base_url(), std::string("nul\0byte", 8)},
      {tracker.base_url(), "bell\x07"},
      {tracker.base_url(), "del\x7f"},
      {"", "tok"},
      {"not a url", "tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url + " / " + c.token);
    auto client = make_client(c.base_url, c.token);
    const std::string url = c.base_url + "/api/users/me";

    auto got = run_sync(client->get_json<json::Value>("/api/users/me"));
    auto posted = run_sync(client->post_json_no_content("/api/commands", json::Value::object()));
    auto deleted = run_sync(client->delete_("/api/users/me"));

    EXPECT_EQ(error_text(got), "transport error to " + url + ": builder error");
    EXPECT_EQ(error_text(posted), "transport error to " + c.base_url + "/api/commands: builder error");
    EXPECT_EQ(error_text(deleted), "transport error to " + url + ": builder error");
  }
  // No case produced a request at the tracker.
  EXPECT_TRUE(tracker.requests().empty());
}

// Unlike POST and DELETE, a GET is retried even when it fails while being built. The capture takes
// quorlan_client lines at debug level, and they must include "attempt=2".
TEST_F(RequestsTest, AGetThatCannotBeBuiltStillMakesThreeAttempts) {
  quorlan_mcp::log::CapturedLines log("quorlan_client=debug");
  auto client = make_client(tracker.base_url(), "line\nfeed");

  auto got = run_sync(client->get_json<json::Value>("/api/users/me"));

  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(log.contains("attempt=2"));
}

TEST_F(RequestsTest, ATabInTheTokenIsSent) {
  tracker.on("GET", "/api/users/me", FakeAnswer::json("{}"));
  auto client = make_client(tracker.base_url(), "a\tb");

  ASSERT_TRUE(run_sync(client->get_json<json::Value>("/api/users/me")).has_value());
  EXPECT_EQ(tracker.requests().at(0).header("Authorization"), "Bearer a\tb");
}

// A 301 to a path on the same tracker keeps the bearer token. A 302 to the other tracker's base
// URL is followed, but the Authorization header is dropped.
TEST_F(RequestsTest, RedirectsKeepTheTokenOnlyOnTheSameHost) {
  FakeTracker other;
  other.on("GET", "/elsewhere", FakeAnswer::json("\"other\""));
  tracker.on("GET", "/moved", FakeAnswer::redirect("/here", 301));
  tracker.on("GET", "/here", FakeAnswer::json("\"here\""));
  tracker.on("GET", "/away", FakeAnswer::redirect(other.base_url() + "/elsewhere", 302));
  auto client = make_client(tracker.base_url(), "tok");

  EXPECT_EQ(run_sync(client->get_json<std::string>("/moved")).value_or(""), "here");
  EXPECT_EQ(run_sync(client->get_json<std::string>("/away")).value_or(""), "other");

  EXPECT_EQ(tracker.requests_to("GET", "/here").at(0).header("Authorization"), "Bearer tok");
  const auto remote = other.requests_to("GET", "/elsewhere");
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_FALSE(remote[0].header("Authorization").has_value());
}

// A redirect that points to itself is followed until the client gives up. The failure is a
// transport error naming the starting URL twice; the number of hops is not pinned.
TEST_F(RequestsTest, EndlessRedirectsFailAsTransportErrors) {
  tracker.on("GET", "/loop", FakeAnswer::redirect("/loop"));
  auto client = make_client(tracker.base_url());
  const std::string url = tracker.base_url() + "/loop";

  auto got = run_sync(client->get_json<json::Value>("/loop"));

  EXPECT_EQ(error_text(got), "transport error to " + url + ": error following redirect for url (" + url + ")");
}

TEST_F(RequestsTest, ConnectionsAreReusedAndTheClientIsSharedAcrossThreads) {
  tracker.on("GET", "/api/users/me", FakeAnswer::json(R"({"login":"ann"})"));
  auto client = make_client(tracker.base_url());

  // One event loop, one connection cache: the calls in turn share a connection.
  ASSERT_EQ(run_sync(get_in_turn(*client, "/api/users/me", 5)), 5);
  // The five GETs in turn reached the tracker over a single accepted connection.
  EXPECT_EQ(tracker.connections_accepted(), 1u);

  std::vector<std::thread> threads;
  // Atomic because all eight threads increment it.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 8; ++t) {
    // Each thread runs its own run_sync on the one shared client.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (!run_sync(client->get_json<json::Value>("/api/users/me"))) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 85 is the five earlier GETs plus eight threads times ten.
  EXPECT_EQ(tracker.count("GET", "/api/users/me"), 85u);
}

}  // namespace
}  // namespace quorlan_client::testing
