// search_issues: the search path, one sprint request per issue, and the warning on a
// failed sprint request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_setup.hpp"
#include "issues_fixture.hpp"

namespace {

using namespace issues_test;

// Ends in "&query=", so query is always present; with no query given, the path is this prefix
// alone.
constexpr std::string_view kSearchPrefix =
    "/api/issues?fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name)),"
    "assignee(fullName,login)&query=";

// Takes an already-encoded id, for example "A%2F2" for "A/2".
std::string sprints_target(std::string_view encoded_id) {
  return "/api/issues/" + std::string(encoded_id) + "/sprints?fields=id,name";
}

struct PathCase {
  const char* name;
  const char* arguments;
  const char* query_tail;  // what follows "&query="
};

class SearchPath : public IssueTools, public ::testing::WithParamInterface<PathCase> {};

// With an empty result list, the search is the only request and no sprint request follows.
TEST_P(SearchPath, SendsQueryTopAndSkipAsGiven) {
  const auto& c = GetParam();
  const std::string target = std::string(kSearchPrefix) + c.query_tail;
  h.tracker.on("GET", target, FakeAnswer::json("[]"));
  EXPECT_EQ(ok_text("search_issues", c.arguments), "[]");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + target});
}

// A null argument counts as absent. The query is percent-encoded byte by byte (':', ' ', '#', '/',
// and é as %C3%A9) and is not trimmed. $top=0 is still sent, $skip works without $top, and $top
// always comes before $skip.
INSTANTIATE_TEST_SUITE_P(
    Cases, SearchPath,
    ::testing::Values(PathCase{"NoArguments", "{}", ""},
                      PathCase{"NullsAreAbsent", R"({"query":null,"top":null,"skip":null})", ""},
                      PathCase{"QueryEncoded", R"({"query":"project: ABC #Unresolved"})",
                               "project%3A%20ABC%20%23Unresolved"},
                      PathCase{"QueryNotTrimmed", R"({"query":" a/b "})", "%20a%2Fb%20"},
                      PathCase{"NonAsciiBytes", R"({"query":"é"})", "%C3%A9"},
                      PathCase{"TopZero", R"({"top":0})", "&$top=0"},
                      PathCase{"SkipWithoutTop", R"({"skip":40})", "&$skip=40"},
                      PathCase{"TopThenSkip", R"({"query":"x","top":10,"skip":20})", "x&$top=10&$skip=20"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class Search : public IssueTools {};

// One sprint request goes out per issue, in result order and with the id encoded. An issue with
// sprints gets a "sprints" member, filled with finish null and archived false. A/2, whose list is
// empty, gets none. The assignee from the search is not written, and a missing description becomes
// "".
TEST_F(Search, CompletesEachIssueWithItsSprintsInOrder) {
  const std::string search = std::string(kSearchPrefix);
  h.tracker.on("GET", search, FakeAnswer::json(R"([
      {"idReadable":"A-1","summary":"One","assignee":{"login":"ann"},
       "customFields":[{"name":"State","value":{"name":"Open"}}]},
      {"idReadable":"A/2","summary":"Two","customFields":[]}])"));
  h.tracker.on("GET", sprints_target("A-1"),
               FakeAnswer::json(R"([{"id":"s1","name":"Sprint 1","isCurrent":true,"start":5}])"));
  h.tracker.on("GET", sprints_target("A%2F2"), FakeAnswer::json("[]"));

  EXPECT_EQ(ok_text("search_issues", "{}"), R"([
  {
    "idReadable": "A-1",
    "summary": "One",
    "description": "",
    "customFields": [
      {
        "name": "State",
        "value": {
          "name": "Open"
        }
      }
    ],
    "sprints": [
      {
        "id": "s1",
        "name": "Sprint 1",
        "isCurrent": true,
        "start": 5,
        "finish": null,
        "archived": false
      }
    ]
  },
  {
    "idReadable": "A/2",
    "summary": "Two",
    "description": "",
    "customFields": []
  }
])");
  // Requests go out in order: the search first, then the sprints of each issue as listed.
  EXPECT_EQ(h.request_lines(), (std::vector<std::string>{"GET " + search, "GET " + sprints_target("A-1"),
                                                 "GET " + sprints_target("A%2F2")}));
}

// A 404 on A-2's sprints leaves A-2 in the result without a "sprints" member. A-3's sprints are
// still fetched, and exactly one warning is logged.
TEST_F(Search, FailedSprintRequestKeepsTheIssueAndLogsAWarning) {
  const std::string search = std::string(kSearchPrefix);
  h.tracker.on("GET", search, FakeAnswer::json(R"([{"idReadable":"A-1"},{"idReadable":"A-2"},{"idReadable":"A-3"}])"));
  const std::string one = R"([{"id":"s","name":"S"}])";
  h.tracker.on("GET", sprints_target("A-1"), FakeAnswer::json(one));
  h.tracker.on("GET", sprints_target("A-2"), FakeAnswer::json(std::string(kNotFoundBody), 404));
  h.tracker.on("GET", sprints_target("A-3"), FakeAnswer::json(one));

  // Collects the warn-level log lines written while it is in scope.
  quorlan_mcp::log::CapturedLines captured("warn");
  auto result = quorlan_mcp::json::parse(ok_text("search_issues", "{}"));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ((*result)[0]["idReadable"], "A-1");
  EXPECT_EQ((*result)[0]["sprints"].size(), 1u);
  EXPECT_EQ((*result)[1]["idReadable"], "A-2");
  EXPECT_FALSE((*result)[1].contains("sprints"));
  EXPECT_EQ((*result)[2]["sprints"].size(), 1u);

  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  // find rather than equality, because the line carries a prefix before " WARN" that the test does
  // not pin. The issue id and the full error follow as key=value fields.
  EXPECT_NE(lines[0].find(" WARN quorlan_client::api: could not fetch sprints for issue; continuing issue=A-2 "
                          "error=HTTP 404 from " +
                          h.url(sprints_target("A-2")) + ": " + std::string(kNotFoundBody) + "\n"),
            std::string::npos)
      << lines[0];
}

// A sprint entry without a name is a decode error and is handled like an HTTP failure. The issue
// is kept with empty defaults and no sprints.
TEST_F(Search, UndecodableSprintAnswerIsAWarningToo) {
  h.tracker.on("GET", std::string(kSearchPrefix), FakeAnswer::json(R"([{"idReadable":"A-1"}])"));
  h.tracker.on("GET", sprints_target("A-1"), FakeAnswer::json(R"([{"id":"s"}])"));

  quorlan_mcp::log::CapturedLines captured("warn");
  EXPECT_EQ(ok_text("search_issues", "{}"), R"([
  {
    "idReadable": "A-1",
    "summary": "",
    "description": "",
    "customFields": []
  }
])");
  EXPECT_TRUE(captured.contains("error=decode response from " + h.url(sprints_target("A-1")) + ": missing field `name`"))
      << (captured.lines().empty() ? "" : captured.lines()[0]);
}

// No fixture is registered, so the harness answers with its own 404 "no fixture" body. The failed
// search stops the call before any sprint request.
TEST_F(Search, FailedSearchSendsNoSprintRequest) {
  const std::string search = std::string(kSearchPrefix) + "x";
  auto error = error_of("search_issues", R"({"query":"x"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, "HTTP 404 from " + h.url(search) +
                               R"(: {"error":"Not Found","error_description":"no fixture"})");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + search});
}

// An object where a list is expected fails decoding, again with no sprint request.
TEST_F(Search, UndecodableSearchAnswerFails) {
  const std::string search = std::string(kSearchPrefix);
  h.tracker.on("GET", search, FakeAnswer::json(R"({"idReadable":"A-1"})"));
  auto error = error_of("search_issues", "{}");
  EXPECT_EQ(error.code, -32603);
  EXPECT_TRUE(error.message.starts_with("decode response from " + h.url(search) + ": ")) << error.message;
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

}  // namespace
