// Request framing on the whole service, over raw sockets: a Transfer-Encoding the
// parser does not read as plain chunked, or any on an HTTP/1.0 request, is refused and
// nothing behind it is read as a request; a broken chunked body is answered 400; a
// chunk line or trailer that never ends is answered within a byte bound; a body cut
// short is never answered 413; empty lines before a request line are skipped, a few;
// HTTP/1.2 to 1.9 are served as 1.1.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mcp_service_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
const Headers kJson = {{"Content-Type", "application/json"}};

Headers signed_in() {
  return {{"Authorization", "Bearer " + std::string(kAccessToken)},
          {"Content-Type", "application/json"},
          {"Accept", "application/json, text/event-stream"}};
}

Headers with(Headers headers, const Headers& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

// A request head with the given fields and no body of its own.
std::string head(std::string_view method, std::string_view target, const Headers& headers) {
  return request_text(method, target, headers);
}

const std::string kHidden = request_text("GET", "/healthz");

using RequestFraming = McpServiceTest;

// Each is answered once, 400, and the connection closes: the request behind it, sent
// in the same write, is never answered.
TEST_F(RequestFraming, TransferEncodingsNotPlainChunkedAreRefusedAndHideNothing) {
  struct Case {
    std::string name, method, target;
    Headers headers;
    std::string body;
  };
  const std::string chunked_hidden = "5\r\nhello\r\n0\r\n\r\n" + kHidden;
  const std::vector<Case> cases = {
      {"an element with a space before chunked", "POST", "/token", with(kForm, {{"Transfer-Encoding", "a b, chunked"}}),
       kHidden},
      {"an element with a parameter", "POST", "/mcp", with(kJson, {{"Transfer-Encoding", "x;y=1, chunked"}}), kHidden},
      {"a quoted element, on a GET", "GET", "/healthz", {{"Transfer-Encoding", "\"q\", chunked"}},
       request_text("POST", "/register", kJson, "{}")},
      {"a non-token element beside a Content-Length", "POST", "/token",
       with(kForm, {{"Transfer-Encoding", "@, chunked"}, {"Content-Length", "4"}}), "a=bc" + kHidden},
      {"a coding before chunked", "POST", "/register", with(kJson, {{"Transfer-Encoding", "gzip, chunked"}}),
       chunked_hidden},
      {"chunked twice", "POST", "/token", with(kForm, {{"Transfer-Encoding", "chunked, chunked"}}), chunked_hidden},
      {"a coding other than chunked", "POST", "/token", with(kForm, {{"Transfer-Encoding", "gzip"}}), kHidden},
      {"chunked then a Content-Length", "POST", "/mcp",
       with(signed_in(), {{"Transfer-Encoding", "chunked"}, {"Content-Length", "15"}}), chunked_hidden},
      {"a Content-Length then chunked", "POST", "/mcp",
       with(signed_in(), {{"Content-Length", "15"}, {"Transfer-Encoding", "chunked"}}), chunked_hidden},
      {"chunked in a field of its own, then another coding", "POST", "/token",
       with(kForm, {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "x"}}), chunked_hidden},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server.port());
    connection.send(head(c.method, c.target, c.headers) + c.body);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->headers.get("Connection"), "close");
    EXPECT_TRUE(connection.closed_by_server(5000)) << "something after the refusal was answered";
  }
}

// An HTTP/1.0 request with a Transfer-Encoding, kept alive or not, is answered 400
// once and the connection closes: a peer of that version may frame its body otherwise,
// so the request pipelined behind it is never answered.
TEST_F(RequestFraming, Http10RequestsWithATransferEncodingAreRefusedAndHideNothing) {
  const struct {
    std::string method, target;
    Headers headers;
    std::string body;
  } routes[] = {
      {"POST", "/token", kForm, "9\r\ngrant_typ\r\n0\r\n\r\n"},
      {"POST", "/register", kJson, "2a\r\n{\"redirect_uris\":[\"http://localhost:3000/cb\"]}\r\n0\r\n\r\n"},
      {"GET", "/healthz", {}, "0\r\n\r\n"},
  };
  for (const auto& route : routes) {
    for (const bool keep_alive : {false, true}) {
      SCOPED_TRACE(route.target + (keep_alive ? ", kept alive" : ""));
      std::string text = route.method + " " + route.target + " HTTP/1.0\r\nHost: localhost\r\n";
      for (const auto& [name, value] : route.headers) text += name + ": " + value + "\r\n";
      if (keep_alive) text += "Connection: keep-alive\r\n";
      text += "Transfer-Encoding: chunked\r\n\r\n" + route.body + kHidden;
      Connection connection(server.port());
      connection.send(text);
      const auto reply = connection.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 400);
      EXPECT_TRUE(connection.closed_by_server(5000)) << "something after the refusal was answered";
    }
  }
}

// A higher minor version of HTTP/1 is served as HTTP/1.1, the highest implemented:
// answered HTTP/1.1 and kept alive by 1.1's rules; HTTP/1.0 and 1.1 as before, and a
// later major version is still refused.
TEST_F(RequestFraming, MinorVersionsAbove11AreServedAs11) {
  const struct {
    std::string version, connection;
    int status;
    std::string answered_as;
    bool kept_alive;
  } cases[] = {
      {"HTTP/1.1", "", 200, "HTTP/1.1", true},
      {"HTTP/1.2", "", 200, "HTTP/1.1", true},
      {"HTTP/1.9", "", 200, "HTTP/1.1", true},
      {"HTTP/1.2", "close", 200, "HTTP/1.1", false},
      {"HTTP/1.0", "", 200, "HTTP/1.0", false},
      {"HTTP/1.0", "keep-alive", 200, "HTTP/1.0", true},
      {"HTTP/2.0", "", 400, "HTTP/1.1", false},
      {"HTTP/1.2x", "", 400, "HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.connection);
    std::string text = "GET /healthz " + c.version + "\r\nHost: localhost\r\n";
    if (!c.connection.empty()) text += "Connection: " + c.connection + "\r\n";
    Connection connection(server.port());
    connection.send(text + "\r\n");
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->version, c.answered_as);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->body, "ok");
    }
    if (!c.kept_alive) {
      EXPECT_TRUE(connection.closed_by_server(5000));
      continue;
    }
    connection.send(kHidden);
    const auto next = connection.read_reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

// Empty lines (CRLF, or a bare LF) before a request line are skipped, on a new
// connection and between requests: the request after them is answered, and the
// connection goes on.
TEST_F(RequestFraming, EmptyLinesBeforeARequestLineAreSkipped) {
  const std::string registration =
      request_text("POST", "/register", kJson, R"({"redirect_uris":["http://localhost:3000/cb"]})");
  struct Write {
    std::string bytes;
    std::vector<int> statuses;  // of the answers read after it
  };
  const struct {
    std::string name;
    std::vector<Write> writes;  // each sent on its own
  } cases[] = {
      {"a CRLF first", {{"\r\n" + kHidden, {200}}}},
      {"a bare LF first", {{"\n" + kHidden, {200}}}},
      {"a few, a CR and its LF apart", {{"\r", {}}, {"\n\n\r\n", {}}, {kHidden, {200}}}},
      {"a CRLF between two requests", {{kHidden + "\r\n" + kHidden, {200, 200}}}},
      {"a CRLF after an answer", {{kHidden, {200}}, {"\r\n", {}}, {kHidden, {200}}}},
      {"a CRLF after a body of exact length", {{registration + "\r\n" + kHidden, {201, 200}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server.port());
    for (const auto& write : c.writes) {
      connection.send(write.bytes);
      for (const int status : write.statuses) {
        const auto reply = connection.read_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status);
        EXPECT_EQ(reply->headers.get("Connection"), std::nullopt) << "the connection does not go on";
      }
    }
  }
}

// Empty lines that do not end are refused (400) after a few, and the connection closes.
TEST_F(RequestFraming, EndlessEmptyLinesAreRefused) {
  for (const std::string line : {"\r\n", "\n"}) {
    SCOPED_TRACE(line.size() == 2 ? "CRLF" : "LF");
    std::string lines;
    while (lines.size() < 1024 * 1024) lines += line;
    Connection connection(server.port());
    // Sent aside: the server answers while the bytes still come.
    std::thread sender([&] { connection.send(lines); });
    const auto reply = connection.read_reply();
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(connection.closed_by_server(5000));
  }
}

// A chunked body whose framing breaks is answered 400, on a route with a handler and
// on a signed-in /mcp request alike, and the connection closes.
TEST_F(RequestFraming, BrokenChunkedBodiesAre400) {
  const struct {
    std::string name;
    std::string body;
  } bodies[] = {
      {"chunk size not hex", "zz\r\nhello\r\n0\r\n\r\n"},
      {"chunk data without its CRLF", "5\r\nhelloXX\r\n0\r\n\r\n"},
  };
  const struct {
    std::string target;
    Headers headers;
  } routes[] = {{"/token", kForm}, {"/register", kJson}, {"/mcp", signed_in()}};
  for (const auto& route : routes) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(route.target + ": " + body.name);
      Connection connection(server.port());
      connection.send(head("POST", route.target, with(route.headers, {{"Transfer-Encoding", "chunked"}})) + body.body +
                      kHidden);
      const auto reply = connection.read_reply();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 400);
      EXPECT_EQ(reply->headers.get("Connection"), "close");
      EXPECT_TRUE(connection.closed_by_server(5000));
    }
  }
}

// A chunk line or a trailer that never ends fills the connection's bounded buffer and
// is answered 400 long before the bytes sent run out; the connection then closes.
TEST_F(RequestFraming, ChunkLinesAndTrailersThatNeverEndAreRefusedWithinABound) {
  constexpr std::size_t kSent = 2 * 1024 * 1024;
  const struct {
    std::string name, target;
    Headers headers;
    std::string start;
  } cases[] = {
      {"chunk line, anonymous", "/token", kForm, "1;"},
      {"trailer, anonymous", "/token", kForm, "5\r\nhello\r\n0\r\nX-Trailer: "},
      {"chunk line, signed in", "/mcp", signed_in(), "1;"},
      {"trailer, signed in", "/mcp", signed_in(), "5\r\nhello\r\n0\r\nX-Trailer: "},
  };
  const std::string endless(kSent, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server.port());
    connection.send(head("POST", c.target, with(c.headers, {{"Transfer-Encoding", "chunked"}})) + c.start);
    // Sent aside: the server answers while the bytes still come.
    std::thread sender([&] { connection.send(endless); });
    const auto reply = connection.read_reply();
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(connection.closed_by_server(5000));
  }
  EXPECT_EQ(state->payloads->in_use(), 0u);
}

// A client that stops sending in the middle of its body (half-closes) gets no answer,
// or 400, never 413, and the connection closes.
TEST_F(RequestFraming, BodiesCutShortAreNotAnswered413) {
  const struct {
    std::string name, target;
    Headers headers;
    std::string sent;
  } cases[] = {
      {"sized, signed in", "/mcp", with(signed_in(), {{"Content-Length", "1000"}}), R"({"jsonrpc":)"},
      {"chunked, signed in", "/mcp", with(signed_in(), {{"Transfer-Encoding", "chunked"}}), "20\r\n{\"jsonrpc\":"},
      {"sized, anonymous", "/token", with(kForm, {{"Content-Length", "1000"}}), "grant_type="},
      {"chunked, anonymous", "/register", with(kJson, {{"Transfer-Encoding", "chunked"}}), "20\r\n{\"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(server.port());
    connection.send(head("POST", c.target, c.headers) + c.sent);
    connection.stop_sending();
    const std::string answer = connection.read_some(5000);
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 400 ")) << answer;
    EXPECT_TRUE(connection.closed_by_server(5000));
  }
}

// What a well-behaved client sends is served as before: chunked bodies, in one write
// or in pieces, on a kept-alive connection.
TEST_F(RequestFraming, PlainChunkedBodiesAreStillServed) {
  Connection connection(server.port());
  const std::string session = initialize(connection);
  const std::string ping = request_message(7, "ping");
  for (const std::string coding : {"chunked", "Chunked", " chunked ,"}) {
    SCOPED_TRACE(coding);
    const std::string text = mcp_post(ping, session);
    const SplitRequest split = split_at_body(text);
    std::string request = split.head.substr(0, split.head.size() - 2);
    const std::size_t length_at = request.find("Content-Length: ");
    request.erase(length_at, request.find("\r\n", length_at) + 2 - length_at);
    request += "Transfer-Encoding: " + coding + "\r\n\r\n";
    const std::string half = ping.substr(0, ping.size() / 2);
    const std::string rest = ping.substr(ping.size() / 2);
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%zx", half.size());
    request += std::string(sizes) + ";ext=1\r\n" + half + "\r\n";
    std::snprintf(sizes, sizeof sizes, "%zx", rest.size());
    request += std::string(sizes) + "\r\n" + rest + "\r\n0\r\nX-Trailer: t\r\n\r\n";
    connection.send(request);
    const auto reply = connection.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(streamed_message(*reply)["id"], 7);
  }
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
