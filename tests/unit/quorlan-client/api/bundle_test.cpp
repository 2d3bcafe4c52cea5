// The issue bundle against the fake tracker: request order, warnings, link entries.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "support/counting_thread.hpp"
#include "support/issue_bundle_targets.hpp"

namespace {

using namespace quorlan_client;
using api_test::FakeAnswer;
using api_test::run_sync;

using Targets = quorlan_test::IssueBundleTargets;
using quorlan_test::issue_bundle_targets;

// Holds the five targets of the P-1 bundle. answer_all_well gives each target one valid, sparse
// entry.
class Bundle : public api_test::TrackerTest {
 protected:
  const Targets t = issue_bundle_targets("P-1");

  void answer_all_well() {
    // The entries omit most fields; the serialized form below shows the defaults that fill them.
    tracker.on("GET", t.issue, FakeAnswer::json(R"({"idReadable":"P-1","summary":"S","description":"D",
                                                   "customFields":[{"name":"State","value":{"name":"Open"}}]})"));
    tracker.on("GET", t.comments, FakeAnswer::json(R"([{"id":"4-1","text":"hi","author":{"login":"ann"}}])"));
    tracker.on("GET", t.work_items, FakeAnswer::json(R"([{"id":"w","date":5,"duration":{"minutes":30}}])"));
    tracker.on("GET", t.sprints, FakeAnswer::json(R"([{"id":"s1","name":"One","isCurrent":true}])"));
    tracker.on("GET", t.links, FakeAnswer::json(R"([{"linkType":{"name":"Relates"},
                                                     "issues":[{"idReadable":"P-2","summary":"Two","resolved":9}]}])"));
  }
};

TEST_F(Bundle, FiveRequestsInOrderAndWrittenForm) {
  answer_all_well();
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  // The issue comes first, then comments, work items, sprints and links, with one request each.
  EXPECT_EQ(tracker.request_lines(), (std::vector<std::string>{"GET " + t.issue, "GET " + t.comments,
                                                               "GET " + t.work_items, "GET " + t.sprints,
                                                               "GET " + t.links}));
  // Missing fields are written as null, empty strings, false or empty lists. The work item's id is
  // not written, and warnings appears even when it is empty.
  EXPECT_EQ(json::to_pretty(serialize_bundle(*bundle)), R"({
  "issue": {
    "idReadable": "P-1",
    "summary": "S",
    "description": "D",
    "customFields": [
      {
        "name": "State",
        "value": {
          "name": "Open"
        }
      }
    ]
  },
  "comments": [
    {
      "id": "4-1",
      "created": null,
      "updated": null,
      "text": "hi",
      "author": {
        "login": "ann",
        "fullName": ""
      }
    }
  ],
  "workItems": [
    {
      "date": 5,
      "duration": {
        "minutes": 30,
        "presentation": ""
      },
      "author": {
        "login": "",
        "fullName": ""
      },
      "text": ""
    }
  ],
  "sprints": [
    {
      "id": "s1",
      "name": "One",
      "isCurrent": true,
      "start": null,
      "finish": null,
      "archived": false
    }
  ],
  "links": [
    {
      "linkType": {
        "name": "Relates",
        "directed": false
      },
      "issues": [
        {
          "idReadable": "P-2",
          "summary": "Two",
          "description": "",
          "resolved": 9,
          "customFields": []
        }
      ]
    }
  ],
  "warnings": []
})");
}

TEST_F(Bundle, IdIsEncodedInEveryPath) {
  // issue_bundle_targets takes the id as it appears in paths, so "P%201" matches the requests made
  // for "P 1".
  const Targets spaced = issue_bundle_targets("P%201");
  tracker.on("GET", spaced.issue, FakeAnswer::json(R"({"idReadable":"P 1"})"));
  // Every later part answers an empty list, which gives no warning.
  tracker.set_default(FakeAnswer::json("[]"));
  auto bundle = run_sync(get_issue_bundle(*client, "P 1"));
  ASSERT_TRUE(bundle) << bundle.error().to_string();
  EXPECT_EQ(tracker.request_lines(), (std::vector<std::string>{"GET " + spaced.issue, "GET " + spaced.comments,
                                                               "GET " + spaced.work_items, "GET " + spaced.sprints,
                                                               "GET " + spaced.links}));
  EXPECT_TRUE(bundle->warnings.empty());
}

TEST_F(Bundle, MissingIssueFailsWithoutFurtherRequests) {
  tracker.on("GET", t.issue, FakeAnswer::json(R"({"error":"not found"})", 404));
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().to_string(), "HTTP 404 from " + url(t.issue) + R"(: {"error":"not found"})");
  // A failing issue request stops the bundle, and no later part is asked for.
  EXPECT_EQ(tracker.requests().size(), 1u);
}

TEST_F(Bundle, UndecodableIssueFailsWithTheDecodeError) {
  tracker.on("GET", t.issue, FakeAnswer::json(R"({"summary":"S"})"));
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().to_string(),
            "decode response from " + url(t.issue) + ": missing field `idReadable` at line 1 column 15");
  EXPECT_EQ(tracker.requests().size(), 1u);
}

TEST_F(Bundle, EachFailingPartGivesItsWarningAndTheRestArrives) {
  struct Case {
    std::string name;
    std::string target;  // the part that fails
    std::string label;
  };
  const Case cases[] = {
      {"comments", t.comments, "comments"},
      {"work items", t.work_items, "work items"},
      {"sprints", t.sprints, "sprints"},
      {"links", t.links, "links"},
  };
  // Each round restores all the answers and then breaks one part. Only that part's list ends up
  // empty, and its warning is the only one.
  for (const Case& c : cases) {
    answer_all_well();
    tracker.on("GET", c.target, FakeAnswer::text(403, "forbidden"));
    // Cleared after the answers are set, so the five-request count covers only this round.
    tracker.clear_requests();
    auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
    ASSERT_TRUE(bundle) << c.name;
    EXPECT_EQ(bundle->warnings, std::vector<std::string>{c.label + ": HTTP 403 from " + url(c.target) + ": forbidden"})
        << c.name;
    // The 403 part is asked once and not retried, so the total stays at five.
    EXPECT_EQ(tracker.requests().size(), 5u) << c.name;
    EXPECT_EQ(bundle->comments.empty(), c.target == t.comments) << c.name;
    EXPECT_EQ(bundle->work_items.empty(), c.target == t.work_items) << c.name;
    EXPECT_EQ(bundle->sprints.empty(), c.target == t.sprints) << c.name;
    EXPECT_EQ(bundle->links.empty(), c.target == t.links) << c.name;
  }
}

TEST_F(Bundle, AllSecondaryPartsFailingGiveFourWarningsInOrder) {
  tracker.on("GET", t.issue, FakeAnswer::json(R"({"idReadable":"P-1"})"));
  // After the issue, every part gets a 403 from the default answer.
  tracker.set_default(FakeAnswer::text(403, "no"));
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_TRUE(bundle);
  // Warnings keep the request order, and each is prefixed with its part's label.
  EXPECT_EQ(bundle->warnings, (std::vector<std::string>{
                                  "comments: HTTP 403 from " + url(t.comments) + ": no",
                                  "work items: HTTP 403 from " + url(t.work_items) + ": no",
                                  "sprints: HTTP 403 from " + url(t.sprints) + ": no",
                                  "links: HTTP 403 from " + url(t.links) + ": no",
                              }));
}

TEST_F(Bundle, OneBadCommentLosesTheWholeListOnly) {
  answer_all_well();
  // The comments are decoded as one list, so the second entry's missing id empties the whole list.
  // Column 30 is that entry's closing brace.
  tracker.on("GET", t.comments, FakeAnswer::json(R"([{"id":"4-1"},{"text":"no id"}])"));
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->comments.empty());
  EXPECT_EQ(bundle->warnings, std::vector<std::string>{"comments: decode response from " + url(t.comments) +
                                                       ": missing field `id` at line 1 column 30"});
  EXPECT_EQ(bundle->work_items.size(), 1u);
  EXPECT_EQ(bundle->links.size(), 1u);
}

TEST_F(Bundle, ServerErrorsOnAPartAreRetried) {
  answer_all_well();
  // Two 503 answers and then a good one: the part is asked three times, and no warning is left.
  tracker.on_sequence("GET", t.comments,
                      {FakeAnswer::text(503, "busy"), FakeAnswer::text(503, "busy"),
                       FakeAnswer::json(R"([{"id":"4-1"}])")});
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->warnings.empty());
  EXPECT_EQ(bundle->comments.size(), 1u);
  EXPECT_EQ(tracker.count("GET", t.comments), 3u);
}

TEST_F(Bundle, BadLinkEntriesAreSkippedAlone) {
  answer_all_well();
  // Link entries are decoded one by one. Entries 1, 3, 4 and 5 (counted from zero) are skipped
  // with a warning each, and entries 0 and 2 are kept in order.
  tracker.on("GET", t.links, FakeAnswer::json(R"([{"linkType":{"name":"A"}},{"linkType":null},{"linkType":{"name":"C"}},
                                                  "oops",{"issues":null},{"issues":[{"summary":"no id"}]}])"));
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_TRUE(bundle);
  ASSERT_EQ(bundle->links.size(), 2u);
  EXPECT_EQ(bundle->links[0].link_type.name, "A");
  EXPECT_EQ(bundle->links[1].link_type.name, "C");
  // In entry 5, the nested issue has no idReadable, so the whole link entry is dropped. The
  // per-entry messages carry no position.
  EXPECT_EQ(bundle->warnings, (std::vector<std::string>{
                                  "links: skipped entry 1: invalid type: null, expected struct IssueLinkType",
                                  "links: skipped entry 3: invalid type: string \"oops\", expected struct IssueLink",
                                  "links: skipped entry 4: invalid type: null, expected a sequence",
                                  "links: skipped entry 5: missing field `idReadable`",
                              }));
}

TEST_F(Bundle, LinksAnswerThatIsNoArray) {
  answer_all_well();
  // An object in place of the array fails the whole links decode with one warning, unlike a single
  // bad entry.
  tracker.on("GET", t.links, FakeAnswer::json(R"({"linkType":{}})"));
  auto bundle = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_TRUE(bundle);
  EXPECT_TRUE(bundle->links.empty());
  ASSERT_EQ(bundle->warnings.size(), 1u);
  EXPECT_TRUE(bundle->warnings[0].starts_with("links: decode response from " + url(t.links) +
                                              ": invalid type: map, expected a sequence at line 1 column "))
      << bundle->warnings[0];

  // An empty array gives no links and no warning.
  tracker.on("GET", t.links, FakeAnswer::json("[]"));
  auto empty = run_sync(get_issue_bundle(*client, "P-1"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->links.empty());
  EXPECT_TRUE(empty->warnings.empty());
}

}  // namespace

// A large issue is decoded on the client's decoder like any large answer; a small one
// where it arrived.
TEST_F(Bundle, ALargeIssueIsDecodedOnTheDecoder) {
  // description is the length of the issue's description; runs_there is how many decodes the
  // decoder thread is expected to run.
  const struct Case {
    const char* name;
    std::size_t description;
    std::size_t runs_there;
  } cases[] = {
      {"small", 10, 0},
      {"large", std::size_t{2} << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker.on("GET", t.issue,
               FakeAnswer::json(R"({"idReadable":"P-1","description":")" + std::string(c.description, 'd') + R"("})"));
    // The other parts answer a small empty list, so the issue alone accounts for any decoder run.
    tracker.set_default(FakeAnswer::json("[]"));
    // A new decoder and a new client each round, so finish() reports only this round's work.
    quorlan_test::CountingThread decoder;
    Client::Options options;
    options.decode_on = decoder.executor();
    auto made = Client::create(tracker.base_url(), "tok", options);
    ASSERT_TRUE(made);
    auto bundle = run_sync(get_issue_bundle(**made, "P-1"));
    ASSERT_TRUE(bundle) << bundle.error().to_string();
    EXPECT_EQ(bundle->issue.description.size(), c.description);
    EXPECT_EQ(decoder.finish(), c.runs_there);
  }
}
