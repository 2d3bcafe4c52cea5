// get_issue_activities: paging up to the limit, the written entries, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "issues_fixture.hpp"

namespace {

using namespace issues_test;

// The request path the tool must send for issue A-1, without the paging parameters. Every page
// target is built from it, so the fields list here has to match the tool's exactly, or each
// fake-tracker lookup misses.
constexpr std::string_view kBase =
    "/api/issues/A-1/activities?fields=id,timestamp,author(login,fullName),category(id),"
    "field(name,customField(name)),added(name,id,localizedName,shortName,text),"
    "removed(name,id,localizedName,shortName,text)";

// The page size is fixed at 100 through $top, and skip is the offset. For example,
// page_target(200) ends in "&$top=100&$skip=200". Because $skip comes last, requested_skips can
// read it back from the end of each request line.
std::string page_target(std::size_t skip) { return std::string(kBase) + "&$top=100&$skip=" + std::to_string(skip); }

class Activities : public IssueTools {
 protected:
  // A history of `total` entries "e0", "e1", ... served in pages.
  void serve_history(std::size_t total) {
    // Registers a page at every multiple of 100 from 0 through total+100. This means one page past
    // the data always exists and comes back empty. For total 250 the skips are 0, 100, 200 and
    // 300, holding 100, 100, 50 and 0 entries.
    for (std::size_t skip = 0; skip <= total + 100; skip += 100) {
      quorlan_mcp::json::Value page = quorlan_mcp::json::Value::array();
      // Ids count up across pages (e100 opens the second page), so the Paging test can check that
      // pages were joined in order. When skip is at or past total, the loop does not run and the
      // page is an empty array.
      for (std::size_t i = skip; i < std::min(total, skip + 100); ++i)
        page.push_back({{"id", "e" + std::to_string(i)}, {"timestamp", i}});
      h.tracker.on("GET", page_target(skip), FakeAnswer::json(quorlan_mcp::json::to_compact(page)));
    }
  }

  // Takes the text after the last '=' of each request line, which is the $skip value only because
  // page_target puts $skip last.
  std::vector<std::string> requested_skips() const {
    std::vector<std::string> out;
    for (const auto& target : h.request_lines()) out.push_back(target.substr(target.rfind('=') + 1));
    return out;
  }
};

// history is how many entries are served, skips the exact $skip sequence expected, and returned
// the number of entries in the result.
struct PagingCase {
  const char* name;
  std::size_t history;
  const char* arguments;
  std::vector<std::string> skips;
  std::size_t returned;
};

class Paging : public Activities, public ::testing::WithParamInterface<PagingCase> {};

// Checks both which pages were asked for and that the result is e0, e1, … up to returned, with
// nothing reordered or dropped.
TEST_P(Paging, ReadsPagesUntilEnoughOrExhausted) {
  const auto& c = GetParam();
  serve_history(c.history);
  auto out = quorlan_mcp::json::parse(ok_text("get_issue_activities", c.arguments));
  ASSERT_TRUE(out);
  EXPECT_EQ(requested_skips(), c.skips);
  ASSERT_EQ(out->size(), c.returned);
  for (std::size_t i = 0; i < c.returned; ++i) ASSERT_EQ((*out)[i]["id"], "e" + std::to_string(i));
}

// No limit and a null limit both behave as 100 here: one page, 100 entries. A short page (50 of
// 100) or an empty page stops paging. Limit 150 reads two pages and cuts 200 to 150. Limit 0 still
// sends the first request but returns nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Paging,
    ::testing::Values(PagingCase{"DefaultLimitOnePage", 250, R"({"issue_id":"A-1"})", {"0"}, 100},
                      PagingCase{"NullLimitIsDefault", 250, R"({"issue_id":"A-1","limit":null})", {"0"}, 100},
                      PagingCase{"ShortLastPageEnds", 250, R"({"issue_id":"A-1","limit":250})", {"0", "100", "200"}, 250},
                      PagingCase{"StopsAtLimit", 1000, R"({"issue_id":"A-1","limit":200})", {"0", "100"}, 200},
                      PagingCase{"SurplusCut", 1000, R"({"issue_id":"A-1","limit":150})", {"0", "100"}, 150},
                      PagingCase{"LimitZeroStillAsks", 1000, R"({"issue_id":"A-1","limit":0})", {"0"}, 0},
                      PagingCase{"EmptyPageEnds", 200, R"({"issue_id":"A-1","limit":300})", {"0", "100", "200"}, 200},
                      PagingCase{"NoHistory", 0, R"({"issue_id":"A-1"})", {"0"}, 0},
                      PagingCase{"SmallLimitSmallHistory", 3, R"({"issue_id":"A-1","limit":2})", {"0"}, 2}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Missing members get defaults: timestamp 0, empty author strings, empty category id. Missing
// field, added and removed become null, and the "$type" member is dropped. added and removed pass
// through in whatever shape arrives (array, string or null).
TEST_F(Activities, EntriesAreWrittenWithDefaultsForMissingMembers) {
  h.tracker.on("GET", page_target(0), FakeAnswer::json(R"([
      {"id":"1-1","timestamp":1700000000000,"author":{"login":"ann","fullName":"Ann"},"category":{"id":"CustomFieldCategory"},
       "field":{"name":"State","customField":{"name":"State"}},"added":[{"name":"Fixed","id":"9"}],"removed":[{"name":"Open"}],
       "$type":"CustomFieldActivityItem"},
      {"id":"1-2","field":{"name":"summary","customField":null},"added":"new","removed":null},
      {"id":"1-3"}])"));
  // Exact two-space pretty-printed text; the members come out in one fixed order whatever order
  // the tracker sent.
  EXPECT_EQ(ok_text("get_issue_activities", R"({"issue_id":"A-1"})"), R"([
  {
    "id": "1-1",
    "timestamp": 1700000000000,
    "author": {
      "login": "ann",
      "fullName": "Ann"
    },
    "category": {
      "id": "CustomFieldCategory"
    },
    "field": {
      "name": "State",
      "customField": {
        "name": "State"
      }
    },
    "added": [
      {
        "name": "Fixed",
        "id": "9"
      }
    ],
    "removed": [
      {
        "name": "Open"
      }
    ]
  },
  {
    "id": "1-2",
    "timestamp": 0,
    "author": {
      "login": "",
      "fullName": ""
    },
    "category": {
      "id": ""
    },
    "field": {
      "name": "summary",
      "customField": null
    },
    "added": "new",
    "removed": null
  },
  {
    "id": "1-3",
    "timestamp": 0,
    "author": {
      "login": "",
      "fullName": ""
    },
    "category": {
      "id": ""
    },
    "field": null,
    "added": null,
    "removed": null
  }
])");
}

// "A/1 x" must become "A%2F1%20x" in the path. The query part is copied from kBase starting at its
// '?', so only the path differs.
TEST_F(Activities, IssueIdIsEncodedInThePath) {
  const std::string target = "/api/issues/A%2F1%20x/activities" + std::string(kBase).substr(kBase.find('?')) +
                             "&$top=100&$skip=0";
  h.tracker.on("GET", target, FakeAnswer::json("[]"));
  EXPECT_EQ(ok_text("get_issue_activities", R"({"issue_id":"A/1 x"})"), "[]");
  // An empty first page ends paging after exactly one request.
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + target});
}

// One entry without an id fails the whole call instead of being skipped; -32603 is the error code
// every tool failure here carries.
TEST_F(Activities, EntryWithoutIdFailsTheWholeCall) {
  h.tracker.on("GET", page_target(0), FakeAnswer::json(R"([{"id":"1"},{"timestamp":5}])"));
  auto error = error_of("get_issue_activities", R"({"issue_id":"A-1"})");
  EXPECT_EQ(error.code, -32603);
  // Only the start of the message is pinned, since text may follow the decode reason.
  EXPECT_TRUE(error.message.starts_with("decode response from " + h.url(page_target(0)) + ": missing field `id`"))
      << error.message;
}

// Re-registering the skip-100 target replaces the page serve_history set, so the second page fails
// with 404. The 100 entries already read are not returned.
TEST_F(Activities, FailedLaterPageDiscardsWhatWasCollected) {
  serve_history(250);
  h.tracker.on("GET", page_target(100), FakeAnswer::json(std::string(kNotFoundBody), 404));
  auto error = error_of("get_issue_activities", R"({"issue_id":"A-1","limit":250})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, "HTTP 404 from " + h.url(page_target(100)) + ": " + std::string(kNotFoundBody));
  // Paging stops at the failure: no request for skip 200.
  EXPECT_EQ(requested_skips(), (std::vector<std::string>{"0", "100"}));
}

}  // namespace
