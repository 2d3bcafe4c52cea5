// Agile board, sprint listing and sprint assignment tools through tools/call.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "tool_test_support.hpp"

namespace {

using namespace tools_test;
namespace json = quorlan_mcp::json;

// The board list that list_boards reads and that list_sprints searches by name.
const std::string kBoards = "/api/agiles?fields=id,name";

// board_id goes into the path as given, so callers pass an already encoded id such as "1%2F3".
// Each page asks for at most 100 sprints, starting at skip.
std::string sprint_page(const std::string& board_id, std::size_t skip) {
  return "/api/agiles/" + board_id + "/sprints?fields=id,name,isCurrent,start,finish&$top=100&$skip=" +
         std::to_string(skip);
}

// `count` sprints numbered from `first`, as the tracker sends them.
std::string sprints_json(std::size_t first, std::size_t count) {
  // Sprint i gets id "s<i>" and name "Sprint <i>". For example, first 100 and count 2 give s100
  // and s101, and count 0 gives "[]".
  json::Value out = json::Value::array();
  for (std::size_t i = first; i < first + count; ++i)
    out.push_back({{"id", "s" + std::to_string(i)}, {"name", "Sprint " + std::to_string(i)}});
  return json::to_compact(out);
}

// Only id and name are printed, in tracker order; $type and owner are dropped and the unknown
// argument is ignored.
TEST(ListBoards, PrintsIdAndNameInTrackerOrder) {
  ToolHarness h;
  h.tracker.on("GET", kBoards,
               FakeAnswer::json(R"([{"$type":"Agile","id":"1-2","name":"Ops","owner":{}},{"name":"Team","id":"1-1"}])"));
  EXPECT_EQ(outcome(h.call_text("list_boards", R"({"ignored":1})")), R"([
  {
    "id": "1-2",
    "name": "Ops"
  },
  {
    "id": "1-1",
    "name": "Team"
  }
])");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + kBoards});
}

// on_sequence answers the first call with "[]" and the second with a board lacking name. The
// second call must fail decoding, and the message names the missing member.
TEST(ListBoards, EmptyAndUndecodableAnswers) {
  ToolHarness h;
  h.tracker.on_sequence("GET", kBoards, {FakeAnswer::json("[]"), FakeAnswer::json(R"([{"id":"1-1"}])")});
  EXPECT_EQ(outcome(h.call_text("list_boards")), "[]");
  const std::string text = outcome(h.call_text("list_boards"));
  EXPECT_TRUE(text.starts_with(internal_error("decode response from " + h.url(kBoards) + ": "))) << text;
  EXPECT_NE(text.find("name"), std::string::npos) << text;
}

// list_sprints requests pages of 100 and stops at the first page with fewer than 100 entries. A
// full page always forces another request: 100 sprints give skips 0 and 100 (the second page is
// empty), 250 give 0, 100 and 200 (the last holds 50), and 0 gives a single request.
TEST(ListSprints, PagesUntilAShortPage) {
  struct Case {
    std::size_t sprints;
    std::vector<std::size_t> skips;
  };
  const Case cases[] = {{0, {0}}, {1, {0}}, {99, {0}}, {100, {0, 100}}, {250, {0, 100, 200}}};
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.on("GET", kBoards, FakeAnswer::json(R"([{"id":"1-1","name":"Team"}])"));
    // The loop runs while skip <= sprints, so for 100 sprints a page at skip 100 exists, with
    // count min(100, 0) = 0.
    for (std::size_t skip = 0; skip <= c.sprints; skip += 100) {
      const std::size_t count = std::min<std::size_t>(100, c.sprints - skip);
      h.tracker.on("GET", sprint_page("1-1", skip), FakeAnswer::json(sprints_json(skip, count)));
    }
    auto text = h.call_text("list_sprints", R"({"board_name":"Team"})");
    ASSERT_TRUE(text) << text.error().message;
    std::vector<std::string> expected{"GET " + kBoards};
    for (std::size_t skip : c.skips) expected.push_back("GET " + sprint_page("1-1", skip));
    EXPECT_EQ(h.request_lines(), expected) << c.sprints;

    // The printed ids must run s0, s1, … in order across all pages, so pages are concatenated in
    // request order.
    auto printed = json::parse(*text);
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->size(), c.sprints);
    for (std::size_t i = 0; i < c.sprints; ++i) EXPECT_EQ((*printed)[i]["id"], "s" + std::to_string(i));
  }
}

// A missing isCurrent prints false, and a null or missing start or finish prints null. archived is
// not among the page fields, yet it is printed as false.
TEST(ListSprints, PrintsSprintsWithDefaults) {
  ToolHarness h;
  h.tracker.on("GET", kBoards, FakeAnswer::json(R"([{"id":"1-1","name":"Team"}])"));
  h.tracker.on("GET", sprint_page("1-1", 0),
               FakeAnswer::json(R"([{"id":"s1","name":"Sprint 1","isCurrent":true,"start":1700000000000,
                                     "finish":null},{"id":"s2","name":"Sprint 2"}])"));
  EXPECT_EQ(outcome(h.call_text("list_sprints", R"({"board_name":"Team"})")), R"([
  {
    "id": "s1",
    "name": "Sprint 1",
    "isCurrent": true,
    "start": 1700000000000,
    "finish": null,
    "archived": false
  },
  {
    "id": "s2",
    "name": "Sprint 2",
    "isCurrent": false,
    "start": null,
    "finish": null,
    "archived": false
  }
])");
}

// The board name must match exactly: case-sensitive and untrimmed, with the first of the two
// "Team" boards (1-1) chosen. "Ops/Dev" has id "1/3", which the page path carries as 1%2F3. An
// unknown name stops after the board request.
TEST(ListSprints, BoardIsFoundByExactNameFirstMatch) {
  struct Case {
    std::string board_name;
    std::string page_board;  // empty: not found
  };
  const Case cases[] = {
      {"Team", "1-1"}, {"team", ""}, {"Team ", ""}, {"", ""}, {"Ops/Dev", "1%2F3"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.on("GET", kBoards, FakeAnswer::json(R"([{"id":"1-1","name":"Team"},{"id":"1-2","name":"Team"},
                                                      {"id":"1/3","name":"Ops/Dev"}])"));
    // set_default answers any unregistered request with "[]", so the found board's first page is
    // short and the listing ends there.
    h.tracker.set_default(FakeAnswer::json("[]"));
    const std::string args = json::to_compact(json::Value{{"board_name", c.board_name}});
    const std::string text = outcome(h.call_text("list_sprints", args));
    if (c.page_board.empty()) {
      EXPECT_EQ(text, internal_error("board '" + c.board_name + "' not found"));
      EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + kBoards});
    } else {
      EXPECT_EQ(text, "[]");
      EXPECT_EQ(h.request_lines(), (std::vector<std::string>{"GET " + kBoards, "GET " + sprint_page(c.page_board, 0)}));
    }
  }
}

// The first page is full, so the second is requested. Its 403 fails the call, and the 100 sprints
// already read are not printed.
TEST(ListSprints, AFailedPageDiscardsEarlierPages) {
  ToolHarness h;
  h.tracker.on("GET", kBoards, FakeAnswer::json(R"([{"id":"1-1","name":"Team"}])"));
  h.tracker.on("GET", sprint_page("1-1", 0), FakeAnswer::json(sprints_json(0, 100)));
  h.tracker.on("GET", sprint_page("1-1", 100), FakeAnswer::text(403, "forbidden"));
  EXPECT_EQ(outcome(h.call_text("list_sprints", R"({"board_name":"Team"})")),
            internal_error("HTTP 403 from " + h.url(sprint_page("1-1", 100)) + ": forbidden"));
}

// If the board list fails, the call stops with one request and no page is fetched.
TEST(ListSprints, BoardListFailureSendsNoPageRequest) {
  ToolHarness h;
  h.tracker.on("GET", kBoards, FakeAnswer::text(401, "unauthorized"));
  EXPECT_EQ(outcome(h.call_text("list_sprints", R"({"board_name":"Team"})")),
            internal_error("HTTP 401 from " + h.url(kBoards) + ": unauthorized"));
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// Every page answers with the same 100 sprints. The tool stops after 100 pages (10000 sprints)
// plus the board request, 101 requests in all, and reports an error instead of a partial list.
TEST(ListSprints, ATrackerIgnoringSkipDoesNotLoopForever) {
  ToolHarness h;
  h.tracker.on("GET", kBoards, FakeAnswer::json(R"([{"id":"1-1","name":"Team"}])"));
  h.tracker.set_default(FakeAnswer::json(sprints_json(0, 100)));
  const std::string text = outcome(h.call_text("list_sprints", R"({"board_name":"Team"})"));
  EXPECT_EQ(text, internal_error("board 'Team' has more than 10000 sprints; listing stopped"));
  EXPECT_EQ(h.tracker.requests().size(), 101u);
}

// set_issue_sprint POSTs a command with query "Board {<board>} {<sprint>}" and the issue as
// idReadable. The names go in untrimmed, and quotes arrive JSON-escaped. An empty issue id is not
// refused, and the output echoes the three arguments as given.
TEST(SetIssueSprint, SendsTheBoardCommandAndEchoesTheArguments) {
  struct Case {
    std::string issue_id, board, sprint;
    std::string body;
  };
  const Case cases[] = {
      {"PROJ-1", "Team Board", "Sprint 7",
       R"({"query":"Board {Team Board} {Sprint 7}","issues":[{"idReadable":"PROJ-1"}]})"},
      {"", " Team ", "\"S\" ", R"({"query":"Board { Team } {\"S\" }","issues":[{"idReadable":""}]})"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.on("POST", "/api/commands", FakeAnswer::text(200, ""));
    const json::Value args{{"issue_id", c.issue_id}, {"board_name", c.board}, {"sprint_name", c.sprint}};
    json::Value expected = json::Value::object();
    expected["ok"] = true;
    expected["issue_id"] = c.issue_id;
    expected["board"] = c.board;
    expected["sprint"] = c.sprint;
    EXPECT_EQ(outcome(h.call_text("set_issue_sprint", json::to_compact(args))), json::to_pretty(expected));
    ASSERT_EQ(h.request_lines(), std::vector<std::string>{"POST /api/commands"});
    EXPECT_EQ(h.tracker.requests()[0].body, c.body);
  }
}

// The board is checked first. Empty text and text made only of spaces, tabs, U+2028 or U+00A0 all
// count as blank. No request is sent when a check fails.
TEST(SetIssueSprint, BlankNamesAreRefusedBoardFirst) {
  struct Case {
    std::string board, sprint, message;
  };
  const Case cases[] = {
      {"  ", "\t", "board name is required"},
      {"", "S", "board name is required"},
      {"\u2028", "S", "board name is required"},
      {"Team", "   ", "sprint name is required"},
      {"Team", "\u00a0", "sprint name is required"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    const json::Value args{{"issue_id", "PROJ-1"}, {"board_name", c.board}, {"sprint_name", c.sprint}};
    EXPECT_EQ(outcome(h.call_text("set_issue_sprint", json::to_compact(args))), internal_error(c.message));
    EXPECT_TRUE(h.tracker.requests().empty());
  }
}

// A 400 answer's JSON body is quoted verbatim in the error.
TEST(SetIssueSprint, TrackerRefusalIsReported) {
  ToolHarness h;
  h.tracker.on("POST", "/api/commands", FakeAnswer::json(R"({"error":"Unknown sprint"})", 400));
  EXPECT_EQ(outcome(h.call_text("set_issue_sprint",
                                R"({"issue_id":"PROJ-1","board_name":"Team","sprint_name":"Nope"})")),
            internal_error("HTTP 400 from " + h.url("/api/commands") + R"(: {"error":"Unknown sprint"})"));
}

}  // namespace
