// list_comments and add_comment through tools/call against the fake tracker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/tool_harness.hpp"
#include "tool_expect.hpp"

namespace quorlan_test {
namespace {

// The issue read with its custom-field subfields. list_comments reads the whole issue bundle
// before it prints anything, so this exact target must be answered.
const std::string kIssue =
    "/api/issues/A-1?fields=idReadable,summary,description,"
    "customFields(name,value(login,fullName,presentation,name,minutes))";
const std::string kComments = "/api/issues/A-1/comments?fields=id,created,updated,text,author(login,fullName)";
const std::string kWorkItems =
    "/api/issues/A-1/timeTracking/workItems?fields=date,duration(minutes,presentation),author(login,fullName),text";
const std::string kSprints = "/api/issues/A-1/sprints?fields=id,name,isCurrent,start,finish,archived";
const std::string kLinks =
    "/api/issues/A-1/links?fields=linkType(name,localizedName,sourceToTarget,targetToSource,directed),"
    "issues(idReadable,summary,resolved)";

// list_comments reads the issue, then its comments, work items, sprints and links, but prints only
// the comments array. A missing timestamp prints as null. A missing or null string, including a
// null text or a missing author, prints as "".
TEST(ListComments, PrintsOnlyTheCommentsAfterReadingTheWholeIssue) {
  ToolHarness h;
  h.tracker.on("GET", kIssue, FakeAnswer::json(R"({"idReadable":"A-1","summary":"s","customFields":[]})"));
  // c1's text holds escaped quotes, a backslash and a non-ASCII letter, so the test can check they
  // are printed back unchanged. c2 has no created and no author.
  h.tracker.on("GET", kComments, FakeAnswer::json(R"([
    {"id":"c1","created":1700000000000,"text":"say \"hi\"\\ñ","author":{"login":"jdoe","fullName":"Jane Doe"}},
    {"id":"c2","updated":5,"text":null}
  ])"));
  h.tracker.on("GET", kWorkItems, FakeAnswer::json("[]"));
  h.tracker.on("GET", kSprints, FakeAnswer::json("[]"));
  // A failing links request only adds a warning to the bundle, which this tool drops.
  h.tracker.on("GET", kLinks, FakeAnswer::text(404, "gone"));

  auto text = h.call_text("list_comments", R"({"issue_id":"A-1"})");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The output uses two-space pretty printing. c1 has no updated and c2 has no created, so both
  // show null in the unset slot.
  EXPECT_EQ(*text, R"([
  {
    "id": "c1",
    "created": 1700000000000,
    "updated": null,
    "text": "say \"hi\"\\ñ",
    "author": {
      "login": "jdoe",
      "fullName": "Jane Doe"
    }
  },
  {
    "id": "c2",
    "created": null,
    "updated": 5,
    "text": "",
    "author": {
      "login": "",
      "fullName": ""
    }
  }
])");

  // The five requests must go out in exactly this order, so the links request is sent even though
  // its answer is thrown away.
  const std::vector<std::string> expected = {"GET " + kIssue, "GET " + kComments, "GET " + kWorkItems,
                                            "GET " + kSprints, "GET " + kLinks};
  EXPECT_EQ(h.request_lines(), expected);
}

// A refused comments request is an error (see the failed fetch tests), not "[]".
TEST(ListComments, NoCommentsPrintAnEmptyList) {
  // Only the issue and comments answers are registered, yet the call still succeeds with "[]". So
  // the unanswered work-item, sprint and link requests do not turn the call into an error.
  ToolHarness h;
  h.tracker.on("GET", kIssue, FakeAnswer::json(R"({"idReadable":"A-1"})"));
  h.tracker.on("GET", kComments, FakeAnswer::json("[]"));
  auto text = h.call_text("list_comments", R"({"issue_id":"A-1"})");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "[]");
}

// When the issue request fails, the tool stops after that one request. The error reads "HTTP
// <status> from <full url>: <body>", with the body quoted verbatim.
TEST(ListComments, MissingIssueFailsWithTheIssueRequestsError) {
  ToolHarness h;
  h.tracker.on("GET", kIssue, FakeAnswer::json(R"({"error":"Not Found"})", 404));
  expect_error(h.call_text("list_comments", R"({"issue_id":"A-1"})"), kInternal,
               "HTTP 404 from " + h.url(kIssue) + R"(: {"error":"Not Found"})");
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// "A/1 x" must become "A%2F1%20x" in the path. rfind with position 0 is a prefix check, so only
// the path before the field list is compared. No answers are registered, so the call's result is
// ignored.
TEST(ListComments, IssueIdIsPercentEncodedInEveryPath) {
  ToolHarness h;
  h.call_text("list_comments", R"({"issue_id":"A/1 x"})");
  ASSERT_FALSE(h.tracker.requests().empty());
  EXPECT_EQ(h.tracker.requests()[0].target.rfind("/api/issues/A%2F1%20x?fields=", 0), 0u);
}

// add_comment POSTs {"text": ...} as application/json and prints ok with the issue_id as given.
// The id the tracker returns ("9-9") never appears in the output.
TEST(AddComment, PostsTheTextAsReceivedAndEchoesTheIssueId) {
  struct Case {
    const char* arguments;
    const char* target;
    const char* body;
    const char* result;
  };
  const Case cases[] = {
      {R"({"issue_id":"A-1","text":"Looks **good**"})", "/api/issues/A-1/comments?fields=id,text",
       R"({"text":"Looks **good**"})", "{\n  \"ok\": true,\n  \"issue_id\": \"A-1\"\n}"},
      // No check: empty and blank texts go out unchanged.
      {R"({"issue_id":"A-1","text":""})", "/api/issues/A-1/comments?fields=id,text", R"({"text":""})",
       "{\n  \"ok\": true,\n  \"issue_id\": \"A-1\"\n}"},
      {R"({"issue_id":" A 1","text":" \t"})", "/api/issues/%20A%201/comments?fields=id,text", R"({"text":" \t"})",
       "{\n  \"ok\": true,\n  \"issue_id\": \" A 1\"\n}"},
  };
  // Each case gets a fresh harness, so requests_to must find exactly one POST.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolHarness h;
    h.tracker.on("POST", c.target, FakeAnswer::json(R"({"id":"9-9"})"));
    auto text = h.call_text("add_comment", c.arguments);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.result);
    auto sent = h.tracker.requests_to("POST", c.target);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  }
}

// A 500 answer becomes the error. The request count of one shows the POST is not retried.
TEST(AddComment, TrackerRefusalIsReportedAndNotRepeated) {
  ToolHarness h;
  const std::string target = "/api/issues/A-1/comments?fields=id,text";
  h.tracker.on("POST", target, FakeAnswer::text(500, "down"));
  expect_error(h.call_text("add_comment", R"({"issue_id":"A-1","text":"x"})"), kInternal,
               "HTTP 500 from " + h.url(target) + ": down");
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

}  // namespace
}  // namespace quorlan_test
