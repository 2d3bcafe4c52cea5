// Projects, boards and commands against the fake tracker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.hpp"

namespace {

using namespace quorlan_client;
using api_test::FakeAnswer;
using api_test::run_sync;

// The same projection as in the endpoint table; project list, lookup and resolve all read this
// list.
const std::string kProjects =
    "/api/admin/projects?fields=id,shortName,name,description,archived,leader(id,login,fullName,email,banned)";
const std::string kBoards = "/api/agiles?fields=id,name";

class Projects : public api_test::TrackerTest {};

TEST_F(Projects, ListsInTrackerOrder) {
  // $type is ignored, a null name is accepted, and the leader is optional: the second project has
  // none.
  tracker.on("GET", kProjects,
             FakeAnswer::json(R"([{"$type":"Project","id":"0-2","shortName":"B","leader":{"login":"ann"}},
                                  {"id":"0-1","shortName":"A","name":null}])"));
  auto projects = run_sync(list_projects(*client));
  ASSERT_TRUE(projects) << projects.error().to_string();
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].short_name, "B");
  EXPECT_EQ((*projects)[0].leader->login, "ann");
  EXPECT_EQ((*projects)[1].id, "0-1");
  EXPECT_EQ(tracker.request_lines(), std::vector<std::string>{"GET " + kProjects});
  EXPECT_EQ(tracker.requests()[0].header("Accept"), "application/json");
}

TEST_F(Projects, LookupIsExactAndFirstMatchWins) {
  tracker.on("GET", kProjects, FakeAnswer::json(R"([{"id":"0-1","shortName":"ABC"},{"id":"0-2","shortName":"abc"},
                                                    {"id":"0-3","shortName":"abc"}])"));
  struct Case {
    std::string name;
    std::string result;  // the id, or the error text
  };
  // Matching is exact and case-sensitive. Of the two "abc" entries, the first, 0-2, wins, and a
  // miss names the project as given.
  const Case cases[] = {
      {"abc", "0-2"},
      {"ABC", "0-1"},
      {"Abc", "project 'Abc' not found"},
      {" ABC", "project ' ABC' not found"},
      {"", "project '' not found"},
  };
  for (const Case& c : cases) {
    auto id = run_sync(resolve_project(*client, c.name));
    // resolve_project and get_project must agree on each case.
    EXPECT_EQ(id ? *id : id.error().to_string(), c.result) << c.name;
    auto project = run_sync(get_project(*client, c.name));
    EXPECT_EQ(project ? project->id : project.error().to_string(), c.result) << c.name;
    if (!project) {
      EXPECT_NE(project.error().as<ApiError::Message>(), nullptr);
    }
  }
}

TEST_F(Projects, EmptyListFindsNothing) {
  tracker.on("GET", kProjects, FakeAnswer::json("[]"));
  auto project = run_sync(get_project(*client, "A"));
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().to_string(), "project 'A' not found");
}

TEST_F(Projects, OneBadEntryFailsListAndLookups) {
  tracker.on("GET", kProjects, FakeAnswer::json(R"([{"id":"0-1","shortName":"A"},{"id":"0-2"}])"));
  // Column 42 is the closing brace of the second entry, the one without shortName.
  const std::string expected =
      "decode response from " + url(kProjects) + ": missing field `shortName` at line 1 column 42";
  auto list = run_sync(list_projects(*client));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), expected);
  // A lookup fails with the list's decode error, not with "not found".
  auto id = run_sync(resolve_project(*client, "A"));
  ASSERT_FALSE(id);
  ASSERT_NE(id.error().as<ApiError::Client>(), nullptr);
  EXPECT_NE(id.error().as<ApiError::Client>()->error.as<ClientError::Decode>(), nullptr);
}

TEST_F(Projects, ServerErrorsAreRetriedThenReported) {
  // The two 503 answers are retried until the third one succeeds.
  tracker.on_sequence("GET", kProjects,
                      {FakeAnswer::text(503, "busy"), FakeAnswer::text(503, "busy"),
                       FakeAnswer::json(R"([{"id":"0-1","shortName":"A"}])")});
  auto id = run_sync(resolve_project(*client, "A"));
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, "0-1");
  EXPECT_EQ(tracker.count("GET", kProjects), 3u);

  tracker.clear_requests();
  // A 403 is reported after a single request.
  tracker.on("GET", kProjects, FakeAnswer::text(403, "no access"));
  auto denied = run_sync(list_projects(*client));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().to_string(), "HTTP 403 from " + url(kProjects) + ": no access");
  EXPECT_EQ(tracker.count("GET", kProjects), 1u);
}

TEST_F(Projects, BoardsListed) {
  tracker.on("GET", kBoards, FakeAnswer::json(R"([{"id":"120-2","name":"Team"},{"id":"120-1","name":"Ops"}])"));
  auto boards = run_sync(list_agile_boards(*client));
  ASSERT_TRUE(boards) << boards.error().to_string();
  ASSERT_EQ(boards->size(), 2u);
  EXPECT_EQ((*boards)[0].name, "Team");
  EXPECT_EQ((*boards)[1].id, "120-1");
  EXPECT_EQ(tracker.request_lines(), std::vector<std::string>{"GET " + kBoards});

  // Boards refuse a null name, unlike projects. Column 26 is the last letter of null.
  tracker.on("GET", kBoards, FakeAnswer::json(R"([{"id":"120-2","name":null}])"));
  auto bad = run_sync(list_agile_boards(*client));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "decode response from " + url(kBoards) + ": invalid type: null, expected a string at line 1 column 26");
}

class Commands : public api_test::TrackerTest {};

TEST_F(Commands, PostsQueryAndIssuesInOrder) {
  // Any 200 body is accepted, because the answer is not decoded.
  tracker.on("POST", "/api/commands", FakeAnswer::text(200, "anything at all"));
  const std::vector<std::string> ids{"P-1", "Q \"2\""};
  auto applied = run_sync(apply_command(*client, "State Fixed", ids));
  ASSERT_TRUE(applied) << applied.error().to_string();
  ASSERT_EQ(tracker.requests().size(), 1u);
  const auto requests = tracker.requests();
  const auto& request = requests[0];
  EXPECT_EQ(request.target, "/api/commands");
  // The body holds the query, then the issues in the given order, with inner quotes escaped.
  EXPECT_EQ(request.body, R"({"query":"State Fixed","issues":[{"idReadable":"P-1"},{"idReadable":"Q \"2\""}]})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

TEST_F(Commands, OneIssueAndEmptyAnswer) {
  tracker.on("POST", "/api/commands", FakeAnswer::text(200, ""));
  const std::vector<std::string> ids{"P-1"};
  ASSERT_TRUE(run_sync(apply_command(*client, "for me", ids)));
  EXPECT_EQ(tracker.requests()[0].body, R"({"query":"for me","issues":[{"idReadable":"P-1"}]})");
}

TEST_F(Commands, RefusalIsReportedOnceAndNotRepeated) {
  tracker.on("POST", "/api/commands", FakeAnswer::json(R"({"error":"bad command"})", 400));
  const std::vector<std::string> ids{"P-1"};
  auto applied = run_sync(apply_command(*client, "nonsense", ids));
  ASSERT_FALSE(applied);
  // A 400 is reported with the tracker's body after one request.
  EXPECT_EQ(applied.error().to_string(), "HTTP 400 from " + url("/api/commands") + R"(: {"error":"bad command"})");

  tracker.clear_requests();
  // A 500 on the command POST also leads to a single request.
  tracker.on("POST", "/api/commands", FakeAnswer::text(500, "down"));
  EXPECT_FALSE(run_sync(apply_command(*client, "x", ids)));
  EXPECT_EQ(tracker.count("POST", "/api/commands"), 1u);
}

}  // namespace
