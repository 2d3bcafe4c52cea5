// The named readers and writers: exact pretty layout, list writers, body decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorlan-client/model.hpp"

namespace {

using namespace quorlan_client;

// Turns a typed read into success or its ReadError and drops the value read, so that reads of
// different result types share one function-pointer type in the duplicate-key table below.
template <class T>
std::expected<bool, json::ReadError> reads(std::string_view body) {
  auto read = json::from_text<T>(body);
  if (!read) return std::unexpected(read.error());
  return true;
}

// The expected text fixes the member order (idReadable, summary, description, resolved,
// customFields). The unset description is still written, as an empty string.
TEST(Writers, IssueLayoutAndMemberOrder) {
  Issue issue;
  issue.id_readable = "P-1";
  issue.summary = "Tab\there \"q\" é";
  issue.resolved = 17;
  // The field value is a parsed object whose members come out as presentation then name, the order
  // they were parsed in, not sorted. A null value is written as null, and the fields keep their
  // list order.
  issue.custom_fields = {{"Assignee", json::parse(R"({"presentation":"Ann","name":"ann"})").value()},
                         {"Empty", nullptr}};
  EXPECT_EQ(json::to_pretty(serialize_issue(issue)), R"({
  "idReadable": "P-1",
  "summary": "Tab\there \"q\" é",
  "description": "",
  "resolved": 17,
  "customFields": [
    {
      "name": "Assignee",
      "value": {
        "presentation": "Ann",
        "name": "ann"
      }
    },
    {
      "name": "Empty",
      "value": null
    }
  ]
})");
}

// The sprints come out in vector order, b before a, not sorted by id. An unset start or finish is
// written as null, and unset flags are written as false.
TEST(Writers, ListWritersKeepOrderAndWriteEmptyLists) {
  std::vector<Sprint> sprints(2);
  sprints[0].id = "b";
  sprints[0].name = "B";
  sprints[0].is_current = true;
  sprints[0].start = 1;
  sprints[1].id = "a";
  sprints[1].name = "A";
  EXPECT_EQ(json::to_pretty(serialize_sprints(sprints)), R"([
  {
    "id": "b",
    "name": "B",
    "isCurrent": true,
    "start": 1,
    "finish": null,
    "archived": false
  },
  {
    "id": "a",
    "name": "A",
    "isCurrent": false,
    "start": null,
    "finish": null,
    "archived": false
  }
])");
  // An empty list prints as "[]" on one line, with no line break inside the brackets.
  EXPECT_EQ(json::to_pretty(serialize_issues({})), "[]");
  EXPECT_EQ(json::to_pretty(serialize_comments({})), "[]");
  EXPECT_EQ(json::to_pretty(serialize_custom_fields({})), "[]");
  Issue bare;
  bare.id_readable = "P-2";
  // Unlike a sprint's start, an unset resolved is left out entirely. The empty texts and the empty
  // customFields list are still written.
  EXPECT_EQ(json::to_pretty(serialize_issues(std::vector<Issue>{bare})), R"([
  {
    "idReadable": "P-2",
    "summary": "",
    "description": "",
    "customFields": []
  }
])");
}

// Optional texts that were never set are left out rather than written as null; directed appears
// with its default, false.
TEST(Writers, LinkTypeOmitsAbsentOptionalTexts) {
  IssueLinkType type;
  type.name = "Relates";
  type.source_to_target = "relates to";
  EXPECT_EQ(json::to_compact(serialize_link_type(type)),
            R"({"name":"Relates","sourceToTarget":"relates to","directed":false})");
}

TEST(Writers, CustomFieldsOnlyListIsPrintedThroughTheListWriter) {
  // The "$type" key is not a member of the record and is accepted without error.
  auto read = json::from_text<CustomFieldsOnly>(R"({"$type":"Issue","customFields":[{"name":"Due","value":null}]})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(json::to_compact(serialize_custom_fields(read->custom_fields)), R"([{"name":"Due","value":null}])");
  // A body with no customFields reads as an empty list, which the list writer prints as "[]".
  auto empty = json::from_text<CustomFieldsOnly>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::to_compact(serialize_custom_fields(empty->custom_fields)), "[]");
}

// Columns count from 1 and point at the last character consumed. The 15-character body
// `{"summary":"x"}` reports column 15, its closing brace. In the trailing case, the x after the
// brace and the space is character 22.
TEST(BodyDecoders, IssueBodyReportsPosition) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"summary\":\"x\"}", "missing field `idReadable` at line 1 column 15"},
      {"{\"idReadable\":\"P-1\"} x", "trailing characters at line 1 column 22"},
  };
  for (const Case& c : cases) {
    auto read = decode_issue_body(c.body);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().to_string(), c.error) << c.body;
  }
  // Leading and trailing whitespace, including CR LF and a tab, is accepted around the one value.
  auto ok = decode_issue_body(" \n{\"idReadable\":\"P-1\",\"summary\":\"S\"}\r\n\t");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->summary, "S");
}

// A parsed value cannot hold a key twice, so this is a rule of reads from a body.
TEST(BodyDecoders, DuplicateMemberKeyFails) {
  // Each case pairs a body with the reads<T> instantiation for its type; a null message marks a
  // body that must read successfully.
  struct Case {
    const char* body;
    std::expected<bool, json::ReadError> (*read)(std::string_view);
    const char* message;
  };
  const Case cases[] = {
      {R"({"idReadable":"P-1","summary":"a","summary":"b"})", &reads<Issue>, "duplicate field `summary`"},
      {R"({"id":"c","text":"a","text":"b"})", &reads<IssueComment>, "duplicate field `text`"},
      {R"({"id":"a","id":"b"})", &reads<User>, "duplicate field `id`"},
      {R"([{"id":"s","name":"n","$type":"x","$type":"y"}])", &reads<std::vector<Sprint>>, nullptr},
  };
  for (const Case& c : cases) {
    auto read = c.read(c.body);
    if (c.message == nullptr) {
      EXPECT_TRUE(read) << c.body << ": unknown keys may repeat";
      continue;
    }
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error().message, c.message);
    // A nonzero line shows that the duplicate error carries a position, like the syntax errors
    // above.
    EXPECT_NE(read.error().line, 0u);
  }
}

// An issue can also be read from a positional array. The six leading elements fill the record, and
// a seventh is reported as trailing characters instead of being ignored.
TEST(BodyDecoders, ArrayLongerThanRecordFails) {
  auto read = decode_issue_body(R"(["P-1","S","D",1,[],[],"extra"])");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("trailing characters")) << read.error().to_string();
}

TEST(BodyDecoders, ArticleBody) {
  // A present null for updated is rejected, since the field takes only an i64 and null is not
  // accepted in its place.
  auto read = decode_article_body(R"({"id":"9-1","idReadable":"P-A-1","updated":null})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "invalid type: null, expected i64");
  EXPECT_NE(read.error().line, 0u);

  // When updated is absent it becomes 0, and a null tags becomes an empty list. The visibility
  // object is kept as it was read, unset texts are written as "", and unset objects are written as
  // null.
  auto ok = decode_article_body(R"({"id":"9-1","visibility":{"$type":"UnlimitedVisibility"},"tags":null})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(json::to_compact(serialize_article(*ok)),
            R"({"id":"9-1","idReadable":"","summary":"","content":"","updated":0,"created":0,"hasChildren":false,)"
            R"("parentArticle":null,"project":null,"tags":[],"visibility":{"$type":"UnlimitedVisibility"},"reporter":null})");
}

}  // namespace
