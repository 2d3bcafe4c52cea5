// Knowledge-base article tools through tools/call against the fake tracker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.hpp"

namespace {

using namespace tools_test;

// Field projection appended to every single-article path (get, create, update). The fake tracker
// matches the exact path and query, so any change to these members or their order in the tools
// makes these lookups miss.
const std::string kFull =
    "?fields=id,idReadable,summary,content,updated,created,hasChildren,parentArticle(id,idReadable,summary),"
    "project(id,shortName,name),tags(id,name),visibility,reporter(login,fullName)";
const std::string kList =
    "/api/articles?fields=id,idReadable,summary,updated,parentArticle(id,idReadable,summary),"
    "project(id,shortName,name)";
// create_article fetches this project list first, to turn the short name into the project id that
// its POST body needs.
const std::string kProjects =
    "/api/admin/projects?fields=id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";

// Tracker reply for a single article. It carries an article "$type" that the printed form drops,
// content with an escaped quote and newline, and a non-ASCII reporter name, so escaping and UTF-8
// are checked both ways.
const std::string kArticleAnswer = R"({"$type":"Article","id":"167-1","idReadable":"PROJ-A-1","summary":"Setup",
  "content":"Line \"one\"\nLine two","updated":1700000000000,"created":1690000000000,"hasChildren":true,
  "parentArticle":{"id":"167-0","idReadable":"PROJ-A-0","summary":"Root"},
  "project":{"id":"0-1","shortName":"PROJ","name":"Project"},"tags":[{"id":"6-1","name":"howto"}],
  "visibility":{"$type":"UnlimitedVisibility"},"reporter":{"login":"ann","fullName":"Änn"}})";

// Expected printing of kArticleAnswer: two-space indentation and a fixed member order. The
// article's "$type" is gone, but the one inside visibility is kept.
const std::string kArticlePrinted = R"({
  "id": "167-1",
  "idReadable": "PROJ-A-1",
  "summary": "Setup",
  "content": "Line \"one\"\nLine two",
  "updated": 1700000000000,
  "created": 1690000000000,
  "hasChildren": true,
  "parentArticle": {
    "id": "167-0",
    "idReadable": "PROJ-A-0",
    "summary": "Root"
  },
  "project": {
    "id": "0-1",
    "shortName": "PROJ",
    "name": "Project"
  },
  "tags": [
    {
      "id": "6-1",
      "name": "howto"
    }
  ],
  "visibility": {
    "$type": "UnlimitedVisibility"
  },
  "reporter": {
    "login": "ann",
    "fullName": "Änn"
  }
})";

// Each case uses a fresh harness. A project short name becomes "project: {NAME}", untrimmed and
// percent-encoded, and a non-blank query follows it after one space. A blank query, including
// Unicode spaces, is dropped when a project is given. Without a project, the query is sent as is
// unless it is empty. A null member counts as absent, and top 0 is still sent.
TEST(ListArticles, SearchTextAndPageSizeInTheRequest) {
  struct Case {
    std::string args;
    // Text that must follow kList exactly, beginning with "&" or empty.
    std::string suffix;  // after the fields parameter
  };
  const Case cases[] = {
      {R"({})", ""},
      {R"({"top":5})", "&$top=5"},
      {R"({"top":0})", "&$top=0"},
      {R"({"query":"","project_short_name":null})", ""},
      {R"({"project_short_name":"PROJ"})", "&query=project%3A%20%7BPROJ%7D"},
      {R"({"project_short_name":"PROJ","query":"  "})", "&query=project%3A%20%7BPROJ%7D"},
      {R"({"project_short_name":"PROJ","query":"\u3000\t"})", "&query=project%3A%20%7BPROJ%7D"},
      {R"({"project_short_name":"PROJ","query":"tag: x"})", "&query=project%3A%20%7BPROJ%7D%20tag%3A%20x"},
      {R"({"project_short_name":" P ","query":" q "})", "&query=project%3A%20%7B%20P%20%7D%20%20q%20"},
      {R"({"project_short_name":""})", "&query=project%3A%20%7B%7D"},
      {R"({"query":"  "})", "&query=%20%20"},
      {R"({"query":"ü/&"})", "&query=%C3%BC%2F%26"},
      {R"({"project_short_name":"PROJ","query":"x","top":3})", "&query=project%3A%20%7BPROJ%7D%20x&$top=3"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    // Every request gets an empty list, so only the request line differs between cases.
    h.tracker.set_default(FakeAnswer::json("[]"));
    EXPECT_EQ(outcome(h.call_text("list_articles", c.args)), "[]") << c.args;
    // Exactly one GET per call, with query before $top.
    EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + kList + c.suffix}) << c.args;
  }
}

// Members the reply lacks print as defaults: "" for strings, 0 for numbers, false, [] for tags and
// null for objects. A nested project present only in part gets its missing members filled with "".
// An explicit null parentArticle stays null.
TEST(ListArticles, MembersOutsideTheListProjectionPrintEmpty) {
  ToolHarness h;
  h.tracker.on("GET", kList,
               FakeAnswer::json(R"([{"id":"167-2","idReadable":"PROJ-A-2","summary":"B","updated":5,
                                     "parentArticle":null,"project":{"shortName":"PROJ"}},
                                    {"id":"167-1"}])"));
  EXPECT_EQ(outcome(h.call_text("list_articles")), R"([
  {
    "id": "167-2",
    "idReadable": "PROJ-A-2",
    "summary": "B",
    "content": "",
    "updated": 5,
    "created": 0,
    "hasChildren": false,
    "parentArticle": null,
    "project": {
      "id": "",
      "shortName": "PROJ",
      "name": ""
    },
    "tags": [],
    "visibility": null,
    "reporter": null
  },
  {
    "id": "167-1",
    "idReadable": "",
    "summary": "",
    "content": "",
    "updated": 0,
    "created": 0,
    "hasChildren": false,
    "parentArticle": null,
    "project": null,
    "tags": [],
    "visibility": null,
    "reporter": null
  }
])");
}

// An object where a list is expected fails decoding with -32603. Only the prefix naming the full
// URL is pinned, not the decoder's own text.
TEST(ListArticles, UndecodableAnswerIsADecodeError) {
  ToolHarness h;
  h.tracker.on("GET", kList, FakeAnswer::json(R"({"not":"a list"})"));
  const std::string text = outcome(h.call_text("list_articles"));
  EXPECT_TRUE(text.starts_with(internal_error("decode response from " + h.url(kList) + ": "))) << text;
}

// The id is percent-encoded as one path segment, e.g. "a/b c" becomes "a%2Fb%20c". An empty id
// still sends GET "/api/articles/" plus the fields.
TEST(GetArticle, PrintsAllTwelveMembersAndEncodesTheId) {
  struct Case {
    std::string id;
    std::string segment;
  };
  const Case cases[] = {{"PROJ-A-1", "PROJ-A-1"}, {"a/b c", "a%2Fb%20c"}, {"", ""}};
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.on("GET", "/api/articles/" + c.segment + kFull, FakeAnswer::json(kArticleAnswer));
    EXPECT_EQ(outcome(h.call_text("get_article", R"({"id":")" + c.id + R"("})")), kArticlePrinted) << c.id;
    // One request per call, with no lookup before the GET.
    EXPECT_EQ(h.request_lines().size(), 1u);
  }
}

// A non-2xx reply becomes -32603 "HTTP 404 from <url>: " followed by the body verbatim.
TEST(GetArticle, TrackerErrorsPassThrough) {
  ToolHarness h;
  const std::string path = "/api/articles/NOPE-1" + kFull;
  h.tracker.on("GET", path, FakeAnswer::json(R"({"error":"Not Found"})", 404));
  EXPECT_EQ(outcome(h.call_text("get_article", R"({"id":"NOPE-1"})")),
            internal_error("HTTP 404 from " + h.url(path) + R"(: {"error":"Not Found"})"));
}

// A missing required argument is rejected by argument checking with -32602 (invalid params), so
// the tracker sees no request.
TEST(GetArticle, MissingIdIsRefusedBeforeTheHandler) {
  ToolHarness h;
  auto result = h.call_text("get_article", "{}");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, -32602);
  EXPECT_TRUE(h.tracker.requests().empty());
}

// The blank check treats Unicode spaces (no-break, em, ideographic) as blank. The project is
// checked before the summary, so the first case reports the project. Refusal happens before even
// the project lookup.
TEST(CreateArticle, BlankProjectOrSummaryIsRefusedWithoutARequest) {
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {R"({"project_short_name":"  ","summary":"  "})", "project short name is required"},
      {R"({"project_short_name":"","summary":"S"})", "project short name is required"},
      {R"({"project_short_name":"\u00a0\u2003","summary":"S"})", "project short name is required"},
      {R"({"project_short_name":"PROJ","summary":" \t\n"})", "article summary is required"},
      {R"({"project_short_name":"PROJ","summary":"\u3000","content":"C"})", "article summary is required"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    EXPECT_EQ(outcome(h.call_text("create_article", c.args)), internal_error(c.message)) << c.args;
    EXPECT_TRUE(h.tracker.requests().empty()) << c.args;
  }
}

// The body keeps the member order project, summary, content, then an optional parentArticle. The
// summary is sent untrimmed, and null or absent content becomes "". An empty parent_id is omitted
// but "  " is kept. Short names match case-sensitively: "proj" resolves to 0-2.
TEST(CreateArticle, BodyMembersInOrder) {
  struct Case {
    std::string args;
    std::string body;
  };
  const Case cases[] = {
      {R"({"project_short_name":"PROJ","summary":"S"})", R"({"project":{"id":"0-1"},"summary":"S","content":""})"},
      {R"({"project_short_name":"PROJ","summary":" S ","content":"C","parent_id":""})",
       R"({"project":{"id":"0-1"},"summary":" S ","content":"C"})"},
      {R"({"project_short_name":"PROJ","summary":"S","content":null,"parent_id":"PROJ-A-0"})",
       R"({"project":{"id":"0-1"},"summary":"S","content":"","parentArticle":{"id":"PROJ-A-0"}})"},
      {R"({"project_short_name":"PROJ","summary":"S","parent_id":"  "})",
       R"({"project":{"id":"0-1"},"summary":"S","content":"","parentArticle":{"id":"  "}})"},
      {R"({"project_short_name":"proj","summary":"\"q\"\n"})",
       R"({"project":{"id":"0-2"},"summary":"\"q\"\n","content":""})"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.on("GET", kProjects,
                 FakeAnswer::json(R"([{"id":"0-1","shortName":"PROJ"},{"id":"0-2","shortName":"proj"}])"));
    h.tracker.on("POST", "/api/articles" + kFull, FakeAnswer::json(kArticleAnswer));
    EXPECT_EQ(outcome(h.call_text("create_article", c.args)), kArticlePrinted) << c.args;
    const auto requests = h.tracker.requests();
    // ASSERT rather than EXPECT, so that requests[1] below exists.
    ASSERT_EQ(h.request_lines(), (std::vector<std::string>{"GET " + kProjects, "POST /api/articles" + kFull}))
        << c.args;
    EXPECT_EQ(requests[1].body, c.body) << c.args;
  }
}

// The short name is matched without trimming, so " PROJ" misses and is quoted as given. Only the
// project GET is made.
TEST(CreateArticle, UnknownProjectStopsBeforeThePost) {
  ToolHarness h;
  h.tracker.on("GET", kProjects, FakeAnswer::json(R"([{"id":"0-1","shortName":"PROJ"}])"));
  EXPECT_EQ(outcome(h.call_text("create_article", R"({"project_short_name":" PROJ","summary":"S"})")),
            internal_error("project ' PROJ' not found"));
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + kProjects});
}

// A numeric id makes the reply undecodable. The POST has still been sent, exactly once.
TEST(CreateArticle, AnswerThatIsNotAnArticleFails) {
  ToolHarness h;
  h.tracker.on("GET", kProjects, FakeAnswer::json(R"([{"id":"0-1","shortName":"PROJ"}])"));
  h.tracker.on("POST", "/api/articles" + kFull, FakeAnswer::json(R"({"id":5})"));
  const std::string text = outcome(h.call_text("create_article", R"({"project_short_name":"PROJ","summary":"S"})"));
  EXPECT_TRUE(text.starts_with(internal_error("decode response from " + h.url("/api/articles" + kFull) + ": ")))
      << text;
  EXPECT_EQ(h.tracker.count("POST", "/api/articles" + kFull), 1u);
}

// Only members present and non-null are sent. Unlike create, empty or whitespace-only values go
// through. Order is always summary then content, whatever the argument order.
TEST(UpdateArticle, SendsOnlyTheGivenMembers) {
  struct Case {
    std::string args;
    std::string body;
  };
  const Case cases[] = {
      {R"({"id":"PROJ-A-1","summary":""})", R"({"summary":""})"},
      {R"({"id":"PROJ-A-1","content":"  "})", R"({"content":"  "})"},
      {R"({"id":"PROJ-A-1","content":"C","summary":"S"})", R"({"summary":"S","content":"C"})"},
      {R"({"id":"PROJ-A-1","summary":"S","content":null})", R"({"summary":"S"})"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    const std::string path = "/api/articles/PROJ-A-1" + kFull;
    h.tracker.on("POST", path, FakeAnswer::json(kArticleAnswer));
    EXPECT_EQ(outcome(h.call_text("update_article", c.args)), kArticlePrinted) << c.args;
    ASSERT_EQ(h.request_lines(), std::vector<std::string>{"POST " + path}) << c.args;
    EXPECT_EQ(h.tracker.requests()[0].body, c.body) << c.args;
  }
}

// Absent and null both count as not given. Refusal comes before any request.
TEST(UpdateArticle, NothingToUpdateSendsNothing) {
  for (const std::string args : {R"({"id":"PROJ-A-1"})", R"({"id":"PROJ-A-1","summary":null,"content":null})"}) {
    ToolHarness h;
    EXPECT_EQ(outcome(h.call_text("update_article", args)),
              internal_error("nothing to update: pass at least one of summary, content"));
    EXPECT_TRUE(h.tracker.requests().empty());
  }
}

// The id "a/b" is encoded as a%2Fb, and a 400 reply passes through as -32603 after one request.
TEST(UpdateArticle, EncodesTheIdAndReportsRefusals) {
  ToolHarness h;
  const std::string path = "/api/articles/a%2Fb" + kFull;
  h.tracker.on("POST", path, FakeAnswer::json(R"({"error":"bad"})", 400));
  EXPECT_EQ(outcome(h.call_text("update_article", R"({"id":"a/b","summary":"S"})")),
            internal_error("HTTP 400 from " + h.url(path) + R"(: {"error":"bad"})"));
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// deleted_article_id echoes the id as received, not encoded. Both the arguments and the expected
// text are built with to_compact, so quotes are escaped as the printer does.
TEST(DeleteArticle, EchoesTheIdAsReceived) {
  struct Case {
    std::string id;
    std::string segment;
  };
  const Case cases[] = {{"PROJ-A-1", "PROJ-A-1"}, {"a/b \"c\"", "a%2Fb%20%22c%22"}};
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.on("DELETE", "/api/articles/" + c.segment, FakeAnswer::text(204, ""));
    const std::string args = quorlan_mcp::json::to_compact(quorlan_mcp::json::Value{{"id", c.id}});
    const std::string expected = "{\n  \"ok\": true,\n  \"deleted_article_id\": " +
                                 quorlan_mcp::json::to_compact(quorlan_mcp::json::Value(c.id)) + "\n}";
    EXPECT_EQ(outcome(h.call_text("delete_article", args)), expected) << c.id;
    EXPECT_EQ(h.request_lines(), std::vector<std::string>{"DELETE /api/articles/" + c.segment});
  }
}

// Only the status decides. A 200 with a non-JSON body still reports success, while a 404's body
// text is passed through. Both routes sit on one harness and each call hits its own.
TEST(DeleteArticle, AnyBodyOfASuccessIsIgnoredButAFailureIsNot) {
  ToolHarness h;
  h.tracker.on("DELETE", "/api/articles/A-1", FakeAnswer::text(200, "not json"));
  h.tracker.on("DELETE", "/api/articles/A-2", FakeAnswer::text(404, "gone"));
  EXPECT_EQ(outcome(h.call_text("delete_article", R"({"id":"A-1"})")),
            "{\n  \"ok\": true,\n  \"deleted_article_id\": \"A-1\"\n}");
  EXPECT_EQ(outcome(h.call_text("delete_article", R"({"id":"A-2"})")),
            internal_error("HTTP 404 from " + h.url("/api/articles/A-2") + ": gone"));
}

}  // namespace
