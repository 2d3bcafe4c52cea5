// A tool whose tracker fetch fails says so: a failure never reads as an empty or a
// shorter answer. The server's own want of memory is the client's busy error, got
// here from an answer larger than the payload budget.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "common/memory_budget.hpp"
#include "issues_fixture.hpp"

namespace {

using quorlan_test::FakeAnswer;
using quorlan_test::ToolHarness;

// A 1 MiB payload budget; too_large adds 2 MiB of filler, so its answer is over budget whatever
// the wrapper text adds.
constexpr std::size_t kBudget = 1024 * 1024;

const std::string kIssue =
    "/api/issues/A-1?fields=idReadable,summary,description,"
    "customFields(name,value(login,fullName,presentation,name,minutes))";
const std::string kComments = "/api/issues/A-1/comments?fields=id,created,updated,text,author(login,fullName)";
const std::string kSearch =
    "/api/issues?fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name)),"
    "assignee(fullName,login)&query=";
const std::string kSearchSprints = "/api/issues/A-1/sprints?fields=id,name";

// Larger than the budget.
std::string too_large(std::string_view before, std::string_view after) {
  // The before and after text wraps the filler into a well-formed JSON string value, so the
  // failure comes from size alone, not from syntax.
  return std::string(before) + std::string(2 * kBudget, 'x') + std::string(after);
}

// The message a call carries when the budget cannot hold the tracker's answer, naming the full URL
// of the failed path.
std::string busy(const ToolHarness& h, const std::string& path) {
  return "the server is busy: not enough memory is free to read the tracker's answer from " + h.url(path) +
         "; try again shortly";
}

// Each case builds its own harness from these options, so every case starts with a fresh budget of
// kBudget.
quorlan_client::Client::Options small_budget() {
  quorlan_client::Client::Options options;
  options.payloads = std::make_shared<quorlan_mcp::common::MemoryBudget>(kBudget);
  options.payload_owner = "42";
  return options;
}

TEST(FailedFetch, IsReportedNeverAnEmptyAnswer) {
  // requests counts every tracker request the call sends. For get_issue it is 5, which shows that
  // reading goes on after the comments fail.
  const struct Case {
    const char* name;
    const char* tool;
    const char* arguments;
    std::vector<std::pair<std::string, FakeAnswer>> answers;
    std::string failed;  // the path whose failure is reported
    bool refused;        // by the tracker (403), else no memory for its answer
    bool warning;        // in the answer's warnings, as the whole issue's reading goes on
    std::size_t requests;
  } cases[] = {
      {"comments refused", "list_comments", R"({"issue_id":"A-1"})",
       {{kIssue, FakeAnswer::json(R"({"idReadable":"A-1"})")}, {kComments, FakeAnswer::text(403, "forbidden")}},
       kComments, true, false, 2},
      {"no memory for the comments", "list_comments", R"({"issue_id":"A-1"})",
       {{kIssue, FakeAnswer::json(R"({"idReadable":"A-1"})")},
        {kComments, FakeAnswer::json(too_large(R"([{"id":"c1","text":")", R"("}])"))}},
       kComments, false, false, 2},
      {"no memory for an issue's sprints", "search_issues", "{}",
       {{kSearch, FakeAnswer::json(R"([{"idReadable":"A-1"}])")},
        {kSearchSprints, FakeAnswer::json(too_large(R"([{"id":"s1","name":")", R"("}])"))}},
       kSearchSprints, false, false, 2},
      {"no memory for the comments of the whole issue", "get_issue", R"({"issue_id":"A-1"})",
       {{kIssue, FakeAnswer::json(R"({"idReadable":"A-1"})")},
        {kComments, FakeAnswer::json(too_large(R"([{"id":"c1","text":")", R"("}])"))}},
       kComments, false, true, 5},
  };
  // SCOPED_TRACE tags each failure with the case name, since all cases share one test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHarness h{small_budget()};
    for (const auto& [path, answer] : c.answers) h.tracker.on("GET", path, answer);
    // Picks the tracker's 403 text or the busy text, both naming the failed path's URL.
    const std::string expected = c.refused ? "HTTP 403 from " + h.url(c.failed) + ": forbidden" : busy(h, c.failed);

    auto text = h.call_text(c.tool, c.arguments);
    EXPECT_EQ(h.tracker.requests().size(), c.requests);
    // For get_issue the call succeeds: comments is an empty array and the first warning is the
    // failure text prefixed with "comments: ".
    if (c.warning) {
      ASSERT_TRUE(text.has_value()) << text.error().message;
      auto document = quorlan_mcp::json::parse(*text);
      ASSERT_TRUE(document.has_value());
      EXPECT_EQ((*document)["comments"], quorlan_mcp::json::Value::array());
      EXPECT_EQ((*document)["warnings"][0], "comments: " + expected);
      continue;
    }
    // Every other case must fail with the internal error, not return an empty or shorter list. A
    // memory failure on a sprint request fails search_issues outright, whereas in
    // search_issues_test a 404 there only logs a warning.
    ASSERT_FALSE(text.has_value()) << *text;
    EXPECT_EQ(text.error().code, quorlan_mcp::mcp::McpError::kInternalError);
    EXPECT_EQ(text.error().message, expected);
  }
}

}  // namespace
