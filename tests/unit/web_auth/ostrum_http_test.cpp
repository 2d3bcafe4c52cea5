/*
 * Checks OstrumHttp::get_with_bearer against the fake Ostrum provided by FakeOstrumTest through
 * the ostrum and http members. A reply of any status comes back as a Response value with status,
 * content type and body, and the fake records the headers that were sent. Redirects are returned,
 * not followed. Failures come back as an error whose kind says whether building, sending or
 * reading the body failed, always with a non-empty reason.
 */
#include <gtest/gtest.h>

#include "ostrum_fixture.hpp"

namespace quorlan_mcp::web {
namespace {

using quorlan_test::FakeAnswer;
using Kind = OstrumHttp::Failure::Kind;

class OstrumHttpTest : public testing::FakeOstrumTest {};

TEST_F(OstrumHttpTest, BearerGetSendsTokenAndKeepsAnyStatus) {
  // A 401 still yields a value, not a failure.
  ostrum.on("GET", "/api/rest/users/me?fields=id%2Clogin", FakeAnswer::text(401, "no"));
  const auto answer = http->get_with_bearer(ostrum.base_url() + "/api/rest/users/me?fields=id%2Clogin", "tok");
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
  // Known codes get their reason phrase; an unlisted code such as 599 falls back to a placeholder
  // text.
  EXPECT_EQ((OstrumHttp::Response{.status = 404, .content_type = {}, .body = {}}).status_text(), "404 Not Found");
  EXPECT_EQ((OstrumHttp::Response{.status = 599, .content_type = {}, .body = {}}).status_text(),
            "599 <unknown status code>");
}

TEST_F(OstrumHttpTest, RedirectIsReturnedNotFollowed) {
  ostrum.on("GET", "/a", FakeAnswer::redirect(ostrum.base_url() + "/b"));
  const auto answer = http->get_with_bearer(ostrum.base_url() + "/a", "t");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  // The fake saw no request for /b, which shows the 302 was not followed.
  EXPECT_EQ(ostrum.count("GET", "/b"), 0u);
}

TEST_F(OstrumHttpTest, FailuresByPhase) {
  ostrum.on("GET", "/cut", FakeAnswer::cut_body("0123456789"));
  struct Case {
    std::string name, url, token;
    Kind kind;
  };
  // The CRLF token fails while building the request; the ftp URL and the closed port fail at send;
  // the cut body fails while reading.
  const std::vector<Case> cases = {
      {"header that cannot be sent", ostrum.base_url() + "/x", "a\r\nX-Injected: 1", Kind::Build},
      {"not an http URL", "ftp://127.0.0.1/x", "t", Kind::Send},
      {"nobody listening", "http://127.0.0.1:1/x", "t", Kind::Send},
      {"body broken off", ostrum.base_url() + "/cut", "t", Kind::Body},
  };
  for (const auto& c : cases) {
    const auto answer = http->get_with_bearer(c.url, c.token);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().kind, c.kind) << c.name << ": " << answer.error().reason;
    EXPECT_FALSE(answer.error().reason.empty()) << c.name;
  }
  // The only /x request aimed at the fake was the CRLF case, so zero here shows a Build failure
  // never reaches the server.
  EXPECT_EQ(ostrum.count("GET", "/x"), 0u);
}

}  // namespace
}  // namespace quorlan_mcp::web
