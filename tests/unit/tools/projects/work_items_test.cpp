// list_work_items, add_work_item and delete_work_item through tools/call.
#include <gtest/gtest.h>

#include <string>

#include "fakes/tool_harness.hpp"
#include "tool_expect.hpp"

namespace quorlan_test {
namespace {

// The list fields include id and presentation, while kAdd asks for neither. The two targets
// differ, so each test must register the one its tool uses.
const std::string kList =
    "/api/issues/A-1/timeTracking/workItems?fields=id,date,duration(minutes,presentation),author(login,fullName),text";
const std::string kAdd = "/api/issues/A-1/timeTracking/workItems?fields=date,duration(minutes),author(login),text";

// Every member is printed even when missing: the empty object prints id "", date 0, minutes 0 and
// empty strings. The missing date prints 0, not null as comment timestamps do, and $type is
// dropped. Only one request is sent, with no issue lookup first.
TEST(ListWorkItems, PrintsEveryItemWithAllMembers) {
  ToolHarness h;
  h.tracker.on("GET", kList, FakeAnswer::json(R"([
    {"id":"w1","date":1700000000000,"duration":{"minutes":90,"presentation":"1h 30m"},
     "author":{"login":"jdoe","fullName":"Jane"},"text":"review","$type":"IssueWorkItem"},
    {}
  ])"));
  auto text = h.call_text("list_work_items", R"({"issue_id":"A-1"})");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, R"([
  {
    "id": "w1",
    "date": 1700000000000,
    "duration": {
      "minutes": 90,
      "presentation": "1h 30m"
    },
    "author": {
      "login": "jdoe",
      "fullName": "Jane"
    },
    "text": "review"
  },
  {
    "id": "",
    "date": 0,
    "duration": {
      "minutes": 0,
      "presentation": ""
    },
    "author": {
      "login": "",
      "fullName": ""
    },
    "text": ""
  }
])");
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// An object answer instead of an array fails with the decode prefix and the internal-error code.
TEST(ListWorkItems, EmptyListAndFailures) {
  {
    ToolHarness h;
    h.tracker.on("GET", kList, FakeAnswer::json("[]"));
    EXPECT_EQ(h.call_text("list_work_items", R"({"issue_id":"A-1"})"), "[]");
  }
  {
    ToolHarness h;
    h.tracker.on("GET", kList, FakeAnswer::text(404, "no such issue"));
    expect_error(h.call_text("list_work_items", R"({"issue_id":"A-1"})"), kInternal,
                 "HTTP 404 from " + h.url(kList) + ": no such issue");
  }
  {
    ToolHarness h;
    h.tracker.on("GET", kList, FakeAnswer::json(R"({"id":"w1"})"));
    auto result = h.call_text("list_work_items", R"({"issue_id":"A-1"})");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, kInternal);
    EXPECT_EQ(result.error().message.rfind("decode response from " + h.url(kList) + ": ", 0), 0u)
        << result.error().message;
  }
}

// The minutes are sent as a presentation string "<minutes>m": 90 gives "90m", and 4294967295, the
// largest 32-bit unsigned value, gives "4294967295m". The description goes out unchanged as text,
// including blanks and non-ASCII.
TEST(AddWorkItem, PostsDurationAndTextAndEchoesMinutesAsANumber) {
  struct Case {
    const char* arguments;
    const char* body;
  };
  const Case cases[] = {
      {R"({"issue_id":"A-1","minutes":90,"description":"review"})",
       R"({"duration":{"presentation":"90m"},"text":"review"})"},
      // Only the empty description is refused: blanks go out unchanged.
      {R"({"issue_id":"A-1","minutes":1,"description":"   "})", R"({"duration":{"presentation":"1m"},"text":"   "})"},
      {R"({"issue_id":"A-1","minutes":4294967295,"description":"ü"})",
       R"({"duration":{"presentation":"4294967295m"},"text":"ü"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolHarness h;
    h.tracker.on("POST", kAdd, FakeAnswer::json("{}"));
    auto text = h.call_text("add_work_item", c.arguments);
    ASSERT_TRUE(text.has_value()) << text.error().message;
    auto sent = h.tracker.requests_to("POST", kAdd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
  }

  // The answer body is not read, so an empty 201 succeeds like "{}". The output echoes minutes as
  // the JSON number 90, not the sent "90m".
  ToolHarness h;
  h.tracker.on("POST", kAdd, FakeAnswer::json("", 201));
  EXPECT_EQ(h.call_text("add_work_item", R"({"issue_id":"A-1","minutes":90,"description":"review"})"),
            "{\n  \"ok\": true,\n  \"issue_id\": \"A-1\",\n  \"minutes\": 90\n}");
}

// Minutes are checked before the description, so minutes 0 with an empty description reports the
// minutes. No request is sent when a check fails.
TEST(AddWorkItem, ChecksFailInOrderBeforeAnyRequest) {
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {R"({"issue_id":"A-1","minutes":0,"description":"review"})", "minutes must be positive"},
      {R"({"issue_id":"A-1","minutes":0,"description":""})", "minutes must be positive"},
      {R"({"issue_id":"A-1","minutes":5,"description":""})", "description is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    ToolHarness h;
    expect_error(h.call_text("add_work_item", c.arguments), kInternal, c.message);
    EXPECT_TRUE(h.tracker.requests().empty());
  }
}

// A 503 becomes the error, and the single request shows it is not retried.
TEST(AddWorkItem, TrackerRefusalIsReportedAndNotRepeated) {
  ToolHarness h;
  h.tracker.on("POST", kAdd, FakeAnswer::text(503, "busy"));
  expect_error(h.call_text("add_work_item", R"({"issue_id":"A-1","minutes":5,"description":"x"})"), kInternal,
               "HTTP 503 from " + h.url(kAdd) + ": busy");
  EXPECT_EQ(h.tracker.requests().size(), 1u);
}

// Each id is percent-encoded on its own: "A/1" gives A%2F1 and "w 1" gives w%201. An empty 204
// counts as success, and the output echoes only the work item id, not the issue id.
TEST(DeleteWorkItem, DeletesByEncodedIdsAndEchoesOnlyTheWorkItemId) {
  ToolHarness h;
  const std::string target = "/api/issues/A%2F1/timeTracking/workItems/w%201";
  h.tracker.on("DELETE", target, FakeAnswer::json("", 204));
  EXPECT_EQ(h.call_text("delete_work_item", R"({"issue_id":"A/1","work_item_id":"w 1"})"),
            "{\n  \"ok\": true,\n  \"deleted_work_item_id\": \"w 1\"\n}");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"DELETE " + target});
}

// A 404 on the DELETE becomes the HTTP error with the body quoted.
TEST(DeleteWorkItem, TrackerRefusalIsReported) {
  ToolHarness h;
  const std::string target = "/api/issues/A-1/timeTracking/workItems/w1";
  h.tracker.on("DELETE", target, FakeAnswer::text(404, "unknown"));
  expect_error(h.call_text("delete_work_item", R"({"issue_id":"A-1","work_item_id":"w1"})"), kInternal,
               "HTTP 404 from " + h.url(target) + ": unknown");
}

}  // namespace
}  // namespace quorlan_test
