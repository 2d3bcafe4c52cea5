// create_issue, update_issue, delete_issue and apply_command: checks, request bodies
// and results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues_fixture.hpp"

namespace {

using namespace issues_test;

// create_issue first lists the projects to turn the short name into a project id.
constexpr std::string_view kProjects =
    "/api/admin/projects?fields=id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";
// The same fields query is used for the create and the update POST.
constexpr std::string_view kWriteFields = "?fields=idReadable,summary,customFields(name,value(login,fullName,presentation,name))";
constexpr std::string_view kCreatedIssue = R"({"idReadable":"ABC-7","summary":"S","customFields":[]})";
// The tracker's answer rendered back: a missing description becomes "".
constexpr std::string_view kRenderedIssue = R"({
  "idReadable": "ABC-7",
  "summary": "S",
  "description": "",
  "customFields": []
})";

const std::string kCreateTarget = "/api/issues" + std::string(kWriteFields);

class WriteTools : public IssueTools {
 protected:
  // Two projects differ only in case, and every expected body uses 0-1. So the exact-case "ABC" is
  // chosen even though "abc" comes first.
  void SetUp() override {
    h.tracker.on("GET", std::string(kProjects),
                 FakeAnswer::json(R"([{"id":"0-0","shortName":"abc"},{"id":"0-1","shortName":"ABC"}])"));
    h.tracker.on("POST", kCreateTarget, FakeAnswer::json(std::string(kCreatedIssue)));
  }

  // Collects the bodies of requests with the given method and expects exactly one. When there is
  // none it returns "", so the body comparison still fails readably.
  std::string only_body(std::string_view method) const {
    std::vector<std::string> bodies;
    for (const auto& request : h.tracker.requests())
      if (request.method == method) bodies.push_back(request.body);
    EXPECT_EQ(bodies.size(), 1u);
    return bodies.empty() ? std::string() : bodies.front();
  }
};

struct BodyCase {
  const char* name;
  const char* arguments;
  const char* body;
};

class CreateBody : public WriteTools, public ::testing::WithParamInterface<BodyCase> {};

// The project lookup must come before the POST, and those two are the only requests.
TEST_P(CreateBody, ResolvesTheProjectThenPostsTheBody) {
  EXPECT_EQ(ok_text("create_issue", GetParam().arguments), kRenderedIssue);
  EXPECT_EQ(h.request_lines(), (std::vector<std::string>{"GET " + std::string(kProjects), "POST " + kCreateTarget}));
  EXPECT_EQ(only_body("POST"), GetParam().body);
}

// summary and description are sent untrimmed. An empty description is left out, but a
// whitespace-only one is sent. issue_type and assignee are trimmed, Unicode spaces included, and
// dropped when blank. Type comes before Assignee in customFields.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateBody,
    ::testing::Values(
        BodyCase{"SummaryUntrimmed", R"({"project_short_name":"ABC","summary":" Fix it "})",
                 R"({"project":{"id":"0-1"},"summary":" Fix it "})"},
        BodyCase{"NullOptionalsAreAbsent",
                 R"({"project_short_name":"ABC","summary":"S","description":null,"issue_type":null,"assignee":null})",
                 R"({"project":{"id":"0-1"},"summary":"S"})"},
        BodyCase{"EmptyDescriptionLeftOut", R"({"project_short_name":"ABC","summary":"S","description":""})",
                 R"({"project":{"id":"0-1"},"summary":"S"})"},
        BodyCase{"BlankDescriptionSentAsIs", R"({"project_short_name":"ABC","summary":"S","description":"  "})",
                 R"({"project":{"id":"0-1"},"summary":"S","description":"  "})"},
        BodyCase{"TypeTrimmed", R"({"project_short_name":"ABC","summary":"S","issue_type":" Bug "})",
                 R"({"project":{"id":"0-1"},"summary":"S","customFields":[{"name":"Type","$type":"SingleEnumIssueCustomField","value":{"name":"Bug"}}]})"},
        BodyCase{"BlankTypeAndAssigneeGiveNoCustomFields",
                 R"({"project_short_name":"ABC","summary":"S","issue_type":"   ","assignee":"\t"})",
                 R"({"project":{"id":"0-1"},"summary":"S"})"},
        BodyCase{"AssigneeOnly", R"({"project_short_name":"ABC","summary":"S","assignee":"bob"})",
                 R"({"project":{"id":"0-1"},"summary":"S","customFields":[{"name":"Assignee","$type":"SingleUserIssueCustomField","value":{"login":"bob"}}]})"},
        BodyCase{"AllMembersUnicodeSpaceTrimmed",
                 R"({"project_short_name":"ABC","summary":"S","description":"D","issue_type":"\u3000Task\u00a0","assignee":"\u2003bob\n"})",
                 R"({"project":{"id":"0-1"},"summary":"S","description":"D","customFields":[{"name":"Type","$type":"SingleEnumIssueCustomField","value":{"name":"Task"}},{"name":"Assignee","$type":"SingleUserIssueCustomField","value":{"login":"bob"}}]})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct CheckCase {
  const char* name;
  const char* arguments;
  const char* message;
};

class CreateChecks : public WriteTools, public ::testing::WithParamInterface<CheckCase> {};

// Argument checks fail before any request, including the project lookup.
TEST_P(CreateChecks, FailWithoutARequest) {
  auto error = error_of("create_issue", GetParam().arguments);
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, GetParam().message);
  EXPECT_TRUE(h.tracker.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateChecks,
    ::testing::Values(
        CheckCase{"BothBlankSummaryFirst", R"({"project_short_name":" ","summary":"   "})", "summary is required"},
        CheckCase{"EmptySummary", R"({"project_short_name":"ABC","summary":""})", "summary is required"},
        CheckCase{"UnicodeSpaceSummary", R"({"project_short_name":"ABC","summary":"\u3000\u2028"})",
                  "summary is required"},
        CheckCase{"BlankProject", R"({"project_short_name":"\t","summary":"S"})", "project short name is required"},
        CheckCase{"EmptyProject", R"({"project_short_name":"","summary":"S"})", "project short name is required"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Blankness is judged after trimming, but the lookup uses the name as given. So " ABC" matches no
// project, and no POST is sent.
TEST_F(WriteTools, CreateLooksTheProjectUpUntrimmed) {
  auto error = error_of("create_issue", R"({"project_short_name":" ABC","summary":"S"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, "project ' ABC' not found");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + std::string(kProjects)});
}

// An answer without idReadable fails decoding after the one POST, which is not sent again.
TEST_F(WriteTools, CreateReportsAnUndecodableAnswer) {
  h.tracker.on("POST", kCreateTarget, FakeAnswer::json(R"({"summary":"S"})"));
  auto error = error_of("create_issue", R"({"project_short_name":"ABC","summary":"S"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_TRUE(error.message.starts_with("decode response from " + h.url(kCreateTarget) + ": missing field `idReadable`"))
      << error.message;
  EXPECT_EQ(h.tracker.count("POST", kCreateTarget), 1u);
}

// A 503 on create is reported as it came, and the POST is not repeated.
TEST_F(WriteTools, CreatePostIsNotRepeated) {
  h.tracker.on("POST", kCreateTarget, FakeAnswer::json(R"({"error":"boom"})", 503));
  auto error = error_of("create_issue", R"({"project_short_name":"ABC","summary":"S"})");
  EXPECT_EQ(error.message, "HTTP 503 from " + h.url(kCreateTarget) + R"(: {"error":"boom"})");
  EXPECT_EQ(h.tracker.count("POST", kCreateTarget), 1u);
}

class UpdateBody : public WriteTools, public ::testing::WithParamInterface<BodyCase> {};

// update_issue posts straight to the issue path with the id encoded ("A 1" → A%201), and sends no
// project lookup.
TEST_P(UpdateBody, PostsTheGivenFieldsOnly) {
  const std::string target = "/api/issues/A%201" + std::string(kWriteFields);
  h.tracker.on("POST", target, FakeAnswer::json(std::string(kCreatedIssue)));
  EXPECT_EQ(ok_text("update_issue", GetParam().arguments), kRenderedIssue);
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"POST " + target});
  EXPECT_EQ(only_body("POST"), GetParam().body);
}

// With nothing given, "{}" is still posted. An empty summary is sent, though create_issue rejects
// it, and the description is not trimmed. summary precedes description whatever order the
// arguments came in.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateBody,
    ::testing::Values(BodyCase{"NothingGiven", R"({"issue_id":"A 1"})", "{}"},
                      BodyCase{"EmptySummaryIsSent", R"({"issue_id":"A 1","summary":""})", R"({"summary":""})"},
                      BodyCase{"DescriptionOnly", R"({"issue_id":"A 1","description":" d "})",
                               R"({"description":" d "})"},
                      BodyCase{"BothInOrder", R"({"description":"d","summary":" s","issue_id":"A 1"})",
                               R"({"summary":" s","description":"d"})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The id " A-1" is encoded (%20A-1), not trimmed, and echoed back as received. A 204 with an empty
// body counts as success.
TEST_F(WriteTools, DeleteAnswersWithTheIdAsReceived) {
  h.tracker.on("DELETE", "/api/issues/%20A-1", FakeAnswer::text(204, ""));
  EXPECT_EQ(ok_text("delete_issue", R"({"issue_id":" A-1"})"), R"({
  "ok": true,
  "deleted_issue_id": " A-1"
})");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"DELETE /api/issues/%20A-1"});
}

// No fixture is registered, so the harness's own 404 comes back after a single request.
TEST_F(WriteTools, DeleteOfAMissingIssueReportsTheTrackerError) {
  auto error = error_of("delete_issue", R"({"issue_id":"A-9"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, "HTTP 404 from " + h.url("/api/issues/A-9") +
                               R"(: {"error":"Not Found","error_description":"no fixture"})");
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// The command is sent and echoed untrimmed. The issue id goes into the JSON body as it stands,
// slash included, with nothing in the path.
TEST_F(WriteTools, CommandIsSentAndEchoedAsReceived) {
  h.tracker.on("POST", "/api/commands", FakeAnswer::json("{}"));
  EXPECT_EQ(ok_text("apply_command", R"({"issue_id":"A/1","command":"  State Fixed"})"), R"({
  "ok": true,
  "issue_id": "A/1",
  "command": "  State Fixed"
})");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"POST /api/commands"});
  EXPECT_EQ(only_body("POST"), R"({"query":"  State Fixed","issues":[{"idReadable":"A/1"}]})");
}

// An empty command is not checked locally: its body is still posted, and the tracker's 400 is
// passed on.
TEST_F(WriteTools, EmptyCommandIsLeftToTheTracker) {
  h.tracker.on("POST", "/api/commands", FakeAnswer::json(R"({"error":"bad command"})", 400));
  auto error = error_of("apply_command", R"({"issue_id":"A-1","command":""})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, "HTTP 400 from " + h.url("/api/commands") + R"(: {"error":"bad command"})");
  EXPECT_EQ(only_body("POST"), R"({"query":"","issues":[{"idReadable":"A-1"}]})");
}

}  // namespace
