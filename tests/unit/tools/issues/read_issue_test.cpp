// get_issue's document and list_issue_custom_fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "issues_fixture.hpp"
#include "support/issue_bundle_targets.hpp"

namespace {

using namespace issues_test;

using BundleTargets = quorlan_test::IssueBundleTargets;

// t holds the per-part targets get_issue fetches for P-1; the tests below register issue,
// comments, work_items, sprints and links from it.
class GetIssue : public IssueTools {
 protected:
  const BundleTargets t = quorlan_test::issue_bundle_targets("P-1");
};

// The document keys come out as issue, comments, workItems, sprints, links, warnings. Absent
// members are filled in: updated and sprint start/finish become null, work-item author strings are
// empty, isCurrent is false, and each linked issue gets an empty description and customFields.
TEST_F(GetIssue, DocumentHoldsEveryPartInOrder) {
  h.tracker.on("GET", t.issue, FakeAnswer::json(R"({"idReadable":"P-1","summary":"S \"q\"","description":"ü\n"})"));
  h.tracker.on("GET", t.comments,
               FakeAnswer::json(R"([{"id":"4-1","created":7,"text":"hi","author":{"login":"ann","fullName":"Ann"}}])"));
  h.tracker.on("GET", t.work_items,
               FakeAnswer::json(R"([{"date":5,"duration":{"minutes":30,"presentation":"30m"},"text":"w"}])"));
  h.tracker.on("GET", t.sprints, FakeAnswer::json(R"([{"id":"s1","name":"One","archived":true}])"));
  h.tracker.on("GET", t.links, FakeAnswer::json(R"([{"linkType":{"name":"Relates","directed":false},
                                                    "issues":[{"idReadable":"P-2","summary":"Two"}]}])"));

  EXPECT_EQ(ok_text("get_issue", R"({"issue_id":"P-1"})"), R"({
  "issue": {
    "idReadable": "P-1",
    "summary": "S \"q\"",
    "description": "ü\n",
    "customFields": []
  },
  "comments": [
    {
      "id": "4-1",
      "created": 7,
      "updated": null,
      "text": "hi",
      "author": {
        "login": "ann",
        "fullName": "Ann"
      }
    }
  ],
  "workItems": [
    {
      "date": 5,
      "duration": {
        "minutes": 30,
        "presentation": "30m"
      },
      "author": {
        "login": "",
        "fullName": ""
      },
      "text": "w"
    }
  ],
  "sprints": [
    {
      "id": "s1",
      "name": "One",
      "isCurrent": false,
      "start": null,
      "finish": null,
      "archived": true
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
          "customFields": []
        }
      ]
    }
  ],
  "warnings": []
})");
}

// A 404 on comments does not fail the call. comments becomes [] and the single warning carries the
// same text the error would have had.
TEST_F(GetIssue, FailedPartsBecomeWarningLines) {
  h.tracker.on("GET", t.issue, FakeAnswer::json(R"({"idReadable":"P-1"})"));
  h.tracker.on("GET", t.comments, FakeAnswer::json(std::string(kNotFoundBody), 404));
  h.tracker.on("GET", t.work_items, FakeAnswer::json("[]"));
  h.tracker.on("GET", t.sprints, FakeAnswer::json("[]"));
  h.tracker.on("GET", t.links, FakeAnswer::json("[]"));

  auto doc = quorlan_mcp::json::parse(ok_text("get_issue", R"({"issue_id":"P-1"})"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["comments"], quorlan_mcp::json::Value::array());
  ASSERT_EQ((*doc)["warnings"].size(), 1u);
  EXPECT_EQ((*doc)["warnings"][0], "comments: HTTP 404 from " + h.url(t.comments) + ": " + std::string(kNotFoundBody));
}

// The id "X 1" is encoded as X%201. When the main issue fails, the whole call fails and no part is
// requested, so only one request is sent.
TEST_F(GetIssue, UnknownIssueFailsWithTheTrackerError) {
  h.tracker.on("GET", quorlan_test::issue_bundle_targets("X%201").issue, FakeAnswer::json(std::string(kNotFoundBody), 404));
  auto error = error_of("get_issue", R"({"issue_id":"X 1"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, "HTTP 404 from " + h.url(quorlan_test::issue_bundle_targets("X%201").issue) + ": " + std::string(kNotFoundBody));
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// The client's default cap: an answer that never ends fails the call once 64 MiB came,
// without a second request.
TEST_F(GetIssue, AnEndlessAnswerFailsAtTheAnswerCap) {
  // This fixture uses the default client options, unlike the small budget in failed_fetch_test.
  // The message quotes the cap in bytes: 64 × 1024 × 1024 = 67108864.
  h.tracker.on("GET", t.issue, FakeAnswer::endless());
  auto error = error_of("get_issue", R"({"issue_id":"P-1"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message,
            "the tracker's answer from " + h.url(t.issue) + " is larger than the 67108864-byte limit; reading was stopped");
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// list_issue_custom_fields asks for its own field list, including $type, minutes and text, not
// get_issue's.
constexpr std::string_view kFieldsSuffix = "?fields=customFields(name,value($type,name,presentation,fullName,login,minutes,text))";

class CustomFields : public IssueTools {
 protected:
  // Takes the id already percent-encoded, for example "P%2F1" for "P/1".
  std::string target(std::string_view encoded_id) {
    return "/api/issues/" + std::string(encoded_id) + std::string(kFieldsSuffix);
  }
};

// Values come back as the tracker sent them: "$type" stays inside the value, and null, 2.5 and
// mixed arrays are kept. The extra "id" member on a field is dropped, leaving only name and value.
TEST_F(CustomFields, ValuesAreKeptAsTheTrackerSentThem) {
  h.tracker.on("GET", target("P%2F1"), FakeAnswer::json(R"({"idReadable":"P/1","customFields":[
      {"name":"State","value":{"$type":"StateBundleElement","name":"Open"},"id":"x"},
      {"name":"Spent","value":{"minutes":90,"presentation":"1h 30m"}},
      {"name":"Due","value":null},
      {"name":"Tags","value":[1,2.5,"t"]}]})"));
  EXPECT_EQ(ok_text("list_issue_custom_fields", R"({"issue_id":"P/1"})"), R"([
  {
    "name": "State",
    "value": {
      "$type": "StateBundleElement",
      "name": "Open"
    }
  },
  {
    "name": "Spent",
    "value": {
      "minutes": 90,
      "presentation": "1h 30m"
    }
  },
  {
    "name": "Due",
    "value": null
  },
  {
    "name": "Tags",
    "value": [
      1,
      2.5,
      "t"
    ]
  }
])");
  // Exactly one request, with the slash in the id encoded.
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + target("P%2F1")});
}

// An answer without customFields renders as an empty array, not an error.
TEST_F(CustomFields, AnswerWithoutTheListRendersEmpty) {
  h.tracker.on("GET", target("P-1"), FakeAnswer::json(R"({"idReadable":"P-1"})"));
  EXPECT_EQ(ok_text("list_issue_custom_fields", R"({"issue_id":"P-1"})"), "[]");
}

// A duplicated key is a decode error rather than the last one winning.
TEST_F(CustomFields, ListGivenTwiceIsADecodeError) {
  h.tracker.on("GET", target("P-1"), FakeAnswer::json(R"({"customFields":[],"customFields":[]})"));
  auto error = error_of("list_issue_custom_fields", R"({"issue_id":"P-1"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_TRUE(error.message.starts_with("decode response from " + h.url(target("P-1")) + ": duplicate field `customFields`"))
      << error.message;
}

// A tracker error fails the call with the status and body passed through unchanged.
TEST_F(CustomFields, TrackerErrorIsPassedOn) {
  h.tracker.on("GET", target("P-1"), FakeAnswer::json(std::string(kNotFoundBody), 404));
  auto error = error_of("list_issue_custom_fields", R"({"issue_id":"P-1"})");
  EXPECT_EQ(error.code, -32603);
  EXPECT_EQ(error.message, "HTTP 404 from " + h.url(target("P-1")) + ": " + std::string(kNotFoundBody));
}

}  // namespace
