// The answer helpers, the query appending of error redirects, and the page templates.
#include <gtest/gtest.h>

#include "common/log_setup.hpp"
#include "web/responses.hpp"
#include "web/templates.hpp"

namespace quorlan_mcp::web {
namespace {

// Checks the response helpers by calling them directly and inspecting the status, body and headers
// they return, along with the log lines that log::CapturedLines gathers while it is in scope. The
// redirect cases show two encodings. Parseable absolute URLs are normalized and get form encoding,
// with space as + and tilde escaped. Relative or unparseable targets are appended to as text with
// percent encoding. The template tests check the shared page layout, HTML escaping of the message,
// and that a missing template falls back to a plain 500 with a log line.
TEST(Responses, PlainAndJsonShapes) {
  auto bad = bad_request("missing client_id");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Bad Request: missing client_id");
  EXPECT_EQ(bad.headers.get("content-type"), "text/plain; charset=utf-8");

  // The expected body is compared as an exact string, so error must come before error_description
  // in the JSON.
  auto oauth = oauth_error("invalid_grant", "PKCE verification failed");
  EXPECT_EQ(oauth.status, 400);
  EXPECT_EQ(oauth.headers.get("content-type"), "application/json");
  EXPECT_EQ(oauth.body, R"({"error":"invalid_grant","error_description":"PKCE verification failed"})");
}

TEST(Responses, InternalErrorsLogTheContextTheOutermostTextAndItsCauses) {
  // Captures log output only until the end of this scope; each of the two internal-error calls
  // below must add exactly one line for the size check to hold.
  log::CapturedLines lines;
  // context wraps the first error, so "inserting authorization code" becomes the outer text and
  // "disk I/O error" its cause, which the log prints as error=... cause=....
  const common::Error error = common::Error("disk I/O error").context("inserting authorization code");
  auto plain = internal_error("issuing authorization code", error);
  EXPECT_EQ(plain.status, 500);
  // The caller sees only a generic body; the context and error text go to the log, not the
  // response.
  EXPECT_EQ(plain.body, "Internal Server Error");
  EXPECT_EQ(plain.headers.get("content-type"), "text/plain; charset=utf-8");

  auto html = html_internal_error("loading admin page", error);
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("<h1>500</h1>"), std::string::npos);
  EXPECT_NE(html.body.find("Internal Server Error"), std::string::npos);

  const auto all = lines.lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].find("ERROR"), std::string::npos);
  // The plain helper logs under the oauth_as target and the HTML helper under admin.
  EXPECT_NE(all[0].find("quorlan_mcp::web::oauth_as"), std::string::npos);
  EXPECT_NE(all[0].find("issuing authorization code"), std::string::npos);
  EXPECT_NE(all[0].find("error=inserting authorization code cause=disk I/O error"), std::string::npos);
  EXPECT_NE(all[1].find("quorlan_mcp::web::admin"), std::string::npos);
  EXPECT_NE(all[1].find("loading admin page"), std::string::npos);

  // Every cause, outermost first; no field without causes.
  log::CapturedLines more;
  // Two context calls give a chain of three texts, outermost "inserting oauth client", then
  // "step", then "disk full"; the causes follow cause= joined by ": " in that order.
  internal_error("registering client", common::Error("disk full").context("step").context("inserting oauth client"));
  // An error without context has no causes, so its line must carry error= and no cause= field.
  internal_error("loading client", common::Error("no causes"));
  const auto lines_more = more.lines();
  ASSERT_EQ(lines_more.size(), 2u);
  EXPECT_NE(lines_more[0].find("error=inserting oauth client cause=step: disk full"), std::string::npos);
  EXPECT_NE(lines_more[1].find("error=no causes"), std::string::npos);
  EXPECT_EQ(lines_more[1].find("cause="), std::string::npos);
}

TEST(Responses, RedirectWithErrorAddsErrorThenState) {
  struct Case {
    std::string uri;
    std::optional<std::string> state;
    std::string location;
  };
  // Absolute URLs come back normalized: lower-case scheme and host, default port dropped, dot
  // segments resolved, 127.1 expanded and an empty path made /. They use form encoding, so state
  // "a b~" becomes a+b%7E. The relative target keeps its text and uses percent encoding, giving
  // a%20b~. A trailing ? gains no extra &, and a fragment stays after the new query.
  const std::vector<Case> cases = {
      {"http://localhost:3000/cb", std::nullopt, "http://localhost:3000/cb?error=access_denied"},
      {"http://localhost:3000/cb", "a b~", "http://localhost:3000/cb?error=access_denied&state=a+b%7E"},
      {"http://localhost:3000/cb?x=1", "s", "http://localhost:3000/cb?x=1&error=access_denied&state=s"},
      {"http://localhost:3000/cb?", std::nullopt, "http://localhost:3000/cb?error=access_denied"},
      {"http://localhost:3000/cb#frag", std::nullopt, "http://localhost:3000/cb?error=access_denied#frag"},
      {"HTTP://LOCALHOST:3000", std::nullopt, "http://localhost:3000/?error=access_denied"},
      {"http://127.1:80/a/../b", std::nullopt, "http://127.0.0.1/b?error=access_denied"},
      {"/relative/cb", "a b~", "/relative/cb?error=access_denied&state=a%20b~"},
      {"cb?x=1", std::nullopt, "cb?x=1&error=access_denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = redirect_with_error(c.uri, "access_denied", c.state);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.get("location"), c.location);
    EXPECT_EQ(r.body, "");
    // A redirect carries only its location: no content type for the empty body and no cookie.
    EXPECT_FALSE(r.headers.contains("content-type"));
    EXPECT_FALSE(r.headers.contains("set-cookie"));
  }
}

TEST(Responses, AppendQueryParamsEncodesUtf8BytesByForm) {
  // é is two UTF-8 bytes, so each byte is escaped separately as %C3%A9.
  const std::array<QuerySlot, 2> pairs{QuerySlot{{"code", "é*-._ /"}}, QuerySlot{{"state", "ü"}}};
  EXPECT_EQ(append_query_params("https://Example.COM/cb", pairs),
            "https://example.com/cb?code=%C3%A9*-._+%2F&state=%C3%BC");
  // Text that does not parse as a URL falls back to percent encoding, so * and space are escaped
  // here, while the parsed URL above kept * and turned space into +.
  EXPECT_EQ(append_query_params("not a url", pairs), "not a url?code=%C3%A9%2A-._%20%2F&state=%C3%BC");
}

TEST(Responses, PercentEncodeUnreserved) {
  EXPECT_EQ(percent_encode_unreserved(""), "");
  EXPECT_EQ(percent_encode_unreserved("AZaz09-._~"), "AZaz09-._~");
  // Only ASCII letters, digits and -._~ pass through; + is escaped as well, so it cannot be read
  // back as a space.
  EXPECT_EQ(percent_encode_unreserved(" +/é"), "%20%2B%2F%C3%A9");
}

TEST(Templates, MessagePageLayoutAndEscaping) {
  auto page = html_page(403, "Forbidden: administrator access is required.");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.headers.get("content-type"), "text/html; charset=utf-8");
  const std::string& html = page.body;
  EXPECT_TRUE(html.starts_with("<!doctype html>")) << html;
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"), std::string::npos);
  EXPECT_NE(html.find("<title>403 - quorlan-mcp</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>403</h1>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"card\">"), std::string::npos);
  EXPECT_NE(html.find("<p>Forbidden: administrator access is required.</p>"), std::string::npos);
  EXPECT_NE(html.find("<main>"), std::string::npos);
  // The message sits on the same line as its <p> tags, with no line break after the text.
  EXPECT_EQ(html.find("Forbidden\n"), std::string::npos);

  // Only & < > " and ' are replaced; non-ASCII text, /, = and backtick stay as written.
  auto escaped = html_page(400, "a&b <i> \"q\" 'x' é/=`");
  EXPECT_NE(escaped.body.find("<p>a&amp;b &lt;i&gt; &quot;q&quot; &#x27;x&#x27; é/=`</p>"), std::string::npos)
      << escaped.body;

  // Values are text, never template: mustache tags in a message stay as written.
  auto literal = html_page(400, "{{status}} {{{message}}} {{#x}}{{/x}}");
  EXPECT_NE(literal.body.find("<p>{{status}} {{{message}}} {{#x}}{{/x}}</p>"), std::string::npos) << literal.body;
}

TEST(Templates, RenderFailureAnswersPlain500AndLogs) {
  log::CapturedLines lines;
  // The named template file does not exist, so rendering fails and the requested 200 is replaced
  // by a plain-text 500.
  auto r = render_html(Page{"no-such-page.html", "Missing", json::Value::object()}, 200);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Internal Server Error");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(lines.contains("template render failed"));
  EXPECT_TRUE(lines.contains("quorlan_mcp::web::templates"));
}

}  // namespace
}  // namespace quorlan_mcp::web
