// Reading rules and written forms of every tracker record, one table for all.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorlan-client/model.hpp"
#include "read_support.hpp"

namespace {

using namespace quorlan_client;
using model_test::Outcome;
using model_test::pretty;
using model_test::read_as;
using model_test::Reader;
using model_test::Source;

// One row of the shared table. The same row drives both the parsed-value test and the body test,
// so each row checks a record type's reading rules twice, once without and once with an error
// position. Rows for different record types fit in one array because the reader is held as a plain
// function pointer, not as a template parameter.
struct Case {
  // Also the suffix of the generated test name, through the name generator at the instantiation.
  // It must therefore be unique across kCases and use only letters, digits and underscores, as
  // googletest requires of parameter names. Every name in the table is snake_case.
  std::string_view name;
  // An instantiation such as &read_as<Issue> or &read_as<std::vector<Sprint>>. It fixes the record
  // type. The Source argument chosen by each test decides whether the input goes through
  // json::from_text, or through json::parse and then json::from_value.
  Reader read;
  // Raw JSON text, handed unchanged to the reader. It may be an object, a positional array, a
  // scalar or null. A positional array may be shorter than the record if it still covers the
  // required members: ["P-1"] reads as an Issue with only its id set. An empty array fails for
  // Issue ("invalid length 0, expected struct Issue with 6 elements") but reads as a default
  // WorkItem, which has no required member.
  std::string_view input;
  // The written form as compact JSON (compared in its pretty form, member order
  // included), or "error: " and the reader's message without position.
  std::string_view expected;
};

// Marks an expected error; the tests strip these seven characters before comparing. Whether null
// is accepted differs member by member, so the rows pin it one member at a time. A null Issue
// summary reads as "" and a null IssueLinkType directed reads as false, while a null WorkItem text
// or Sprint isCurrent is an error. Members are written in the record's own order whatever the
// input order, as sprint_full shows, and unknown members such as the issue's assignee are dropped.
constexpr std::string_view kErr = "error: ";

// clang-format off
const Case kCases[] = {
  // Issue
  {"issue_full", &read_as<Issue>,
   R"j({"$type":"Issue","idReadable":"P-1","summary":"S","description":"D","resolved":1700000000000,
       "customFields":[{"name":"Assignee","value":{"presentation":"Ann","name":"ann","$type":"User"}},{"name":"Empty"}],
       "sprints":[{"id":"s1","name":"One"}],"assignee":{"login":"x","nested":[1,{"a":[]}]}})j",
   R"j({"idReadable":"P-1","summary":"S","description":"D","resolved":1700000000000,
       "customFields":[{"name":"Assignee","value":{"presentation":"Ann","name":"ann","$type":"User"}},{"name":"Empty","value":null}],
       "sprints":[{"id":"s1","name":"One","isCurrent":false,"start":null,"finish":null,"archived":false}]})j"},
  {"issue_minimal", &read_as<Issue>, R"j({"idReadable":"P-1"})j",
   R"j({"idReadable":"P-1","summary":"","description":"","customFields":[]})j"},
  {"issue_nulls", &read_as<Issue>,
   R"j({"idReadable":"P-1","summary":null,"description":null,"resolved":null,"sprints":[]})j",
   R"j({"idReadable":"P-1","summary":"","description":"","customFields":[]})j"},
  {"issue_empty_id_accepted", &read_as<Issue>, R"j({"idReadable":""})j",
   R"j({"idReadable":"","summary":"","description":"","customFields":[]})j"},
  {"issue_missing_id", &read_as<Issue>, R"j({"summary":"S"})j", "error: missing field `idReadable`"},
  {"issue_null_id", &read_as<Issue>, R"j({"idReadable":null})j", "error: invalid type: null, expected a string"},
  {"issue_summary_number", &read_as<Issue>, R"j({"idReadable":"P-1","summary":5})j",
   "error: invalid type: integer `5`, expected a string"},
  {"issue_custom_fields_null", &read_as<Issue>, R"j({"idReadable":"P-1","customFields":null})j",
   "error: invalid type: null, expected a sequence"},
  {"issue_sprints_object", &read_as<Issue>, R"j({"idReadable":"P-1","sprints":{}})j",
   "error: invalid type: map, expected a sequence"},
  {"issue_resolved_fraction", &read_as<Issue>, R"j({"idReadable":"P-1","resolved":1.5})j",
   "error: invalid type: floating point `1.5`, expected i64"},
  {"issue_resolved_too_big", &read_as<Issue>, R"j({"idReadable":"P-1","resolved":9223372036854775808})j",
   "error: invalid value: integer `9223372036854775808`, expected i64"},
  {"issue_resolved_string", &read_as<Issue>, R"j({"idReadable":"P-1","resolved":"x"})j",
   "error: invalid type: string \"x\", expected i64"},
  {"issue_bad_sprint_fails_issue", &read_as<Issue>, R"j({"idReadable":"P-1","sprints":[{"id":"s"}]})j",
   "error: missing field `name`"},
  {"issue_positional_short", &read_as<Issue>, R"j(["P-1"])j",
   R"j({"idReadable":"P-1","summary":"","description":"","customFields":[]})j"},
  {"issue_positional_full", &read_as<Issue>, R"j(["P-1","S","D",7,[["f",1]],[["s","n",true]]])j",
   R"j({"idReadable":"P-1","summary":"S","description":"D","resolved":7,"customFields":[{"name":"f","value":1}],
       "sprints":[{"id":"s","name":"n","isCurrent":true,"start":null,"finish":null,"archived":false}]})j"},
  {"issue_positional_empty", &read_as<Issue>, "[]", "error: invalid length 0, expected struct Issue with 6 elements"},
  {"issue_not_a_record", &read_as<Issue>, R"j("P-1")j", "error: invalid type: string \"P-1\", expected struct Issue"},

  // Sprint
  {"sprint_full", &read_as<Sprint>,
   R"j({"archived":true,"finish":2,"start":-1,"isCurrent":true,"name":"One","id":"s1"})j",
   R"j({"id":"s1","name":"One","isCurrent":true,"start":-1,"finish":2,"archived":true})j"},
  {"sprint_minimal", &read_as<Sprint>, R"j({"id":"s1","name":"One"})j",
   R"j({"id":"s1","name":"One","isCurrent":false,"start":null,"finish":null,"archived":false})j"},
  {"sprint_null_dates", &read_as<Sprint>, R"j({"id":"s1","name":"One","start":null,"finish":null})j",
   R"j({"id":"s1","name":"One","isCurrent":false,"start":null,"finish":null,"archived":false})j"},
  {"sprint_is_current_null", &read_as<Sprint>, R"j({"id":"s1","name":"One","isCurrent":null})j",
   "error: invalid type: null, expected a boolean"},
  {"sprint_archived_string", &read_as<Sprint>, R"j({"id":"s1","name":"One","archived":"x"})j",
   "error: invalid type: string \"x\", expected a boolean"},
  {"sprint_missing_id", &read_as<Sprint>, R"j({"name":"One"})j", "error: missing field `id`"},
  {"sprint_missing_name", &read_as<Sprint>, R"j({"id":"s1"})j", "error: missing field `name`"},
  {"sprint_positional_short", &read_as<Sprint>, R"j(["s1"])j",
   "error: invalid length 1, expected struct Sprint with 6 elements"},
  {"sprint_list_one_bad", &read_as<std::vector<Sprint>>,
   R"j([{"id":"a","name":"A"},{"id":"b","name":"B","isCurrent":null}])j",
   "error: invalid type: null, expected a boolean"},
  {"sprint_list_null", &read_as<std::vector<Sprint>>, "null", "error: invalid type: null, expected a sequence"},

  // CustomField and CustomFieldsOnly
  {"custom_field_list_value", &read_as<CustomField>,
   R"j({"value":[{"b":1,"a":2.5},"x",null,true],"name":"Tags"})j",
   R"j({"name":"Tags","value":[{"b":1,"a":2.5},"x",null,true]})j"},
  {"custom_field_missing_name", &read_as<CustomField>, R"j({"value":1})j", "error: missing field `name`"},
  {"custom_field_positional_empty", &read_as<CustomField>, "[]",
   "error: invalid length 0, expected struct CustomField with 2 elements"},
  {"custom_fields_only_null", &read_as<CustomFieldsOnly>, R"j({"customFields":null})j",
   "error: invalid type: null, expected a sequence"},

  // IssueLinkType
  {"link_type_full", &read_as<IssueLinkType>,
   R"j({"name":"Depend","localizedName":"L","sourceToTarget":"depends on","targetToSource":"is required for","directed":true,"$type":"IssueLinkType"})j",
   R"j({"name":"Depend","localizedName":"L","sourceToTarget":"depends on","targetToSource":"is required for","directed":true})j"},
  {"link_type_nulls", &read_as<IssueLinkType>,
   R"j({"name":null,"localizedName":null,"directed":null})j", R"j({"name":"","directed":false})j"},
  {"link_type_empty", &read_as<IssueLinkType>, "{}", R"j({"name":"","directed":false})j"},
  {"link_type_name_number", &read_as<IssueLinkType>, R"j({"name":1})j",
   "error: invalid type: integer `1`, expected a string"},
  {"link_type_not_a_record", &read_as<IssueLinkType>, R"j("x")j",
   "error: invalid type: string \"x\", expected struct IssueLinkType"},

  // IssueLink
  {"link_full", &read_as<IssueLink>,
   R"j({"issues":[{"idReadable":"P-2","summary":"Two","resolved":5}],"linkType":{"name":"Relates","directed":false}})j",
   R"j({"linkType":{"name":"Relates","directed":false},
       "issues":[{"idReadable":"P-2","summary":"Two","description":"","resolved":5,"customFields":[]}]})j"},
  {"link_empty", &read_as<IssueLink>, "{}", R"j({"linkType":{"name":"","directed":false},"issues":[]})j"},
  {"link_type_null", &read_as<IssueLink>, R"j({"linkType":null})j",
   "error: invalid type: null, expected struct IssueLinkType"},
  {"link_issues_null", &read_as<IssueLink>, R"j({"issues":null})j", "error: invalid type: null, expected a sequence"},
  {"link_issue_without_id", &read_as<IssueLink>, R"j({"issues":[{"summary":"x"}]})j",
   "error: missing field `idReadable`"},
  {"link_not_a_record", &read_as<IssueLink>, R"j("x")j", "error: invalid type: string \"x\", expected struct IssueLink"},

  // BundleValue
  {"bundle_value_full", &read_as<BundleValue>,
   R"j({"isResolved":true,"description":"Done done","name":"Fixed","$type":"StateBundleElement"})j",
   R"j({"name":"Fixed","description":"Done done","isResolved":true})j"},
  {"bundle_value_defaults", &read_as<BundleValue>, R"j({"name":null,"description":null})j",
   R"j({"name":"","description":"","isResolved":false})j"},
  {"bundle_value_resolved_null", &read_as<BundleValue>, R"j({"name":"Open","isResolved":null})j",
   "error: invalid type: null, expected a boolean"},

  // IssueComment
  {"comment_full", &read_as<IssueComment>,
   R"j({"$type":"IssueComment","author":{"fullName":"Ann A","login":"ann","$type":"User"},"text":"hi","updated":20,"created":10,"id":"4-1"})j",
   R"j({"id":"4-1","created":10,"updated":20,"text":"hi","author":{"login":"ann","fullName":"Ann A"}})j"},
  {"comment_minimal", &read_as<IssueComment>, R"j({"id":"4-1"})j",
   R"j({"id":"4-1","created":null,"updated":null,"text":"","author":{"login":"","fullName":""}})j"},
  {"comment_nulls", &read_as<IssueComment>, R"j({"id":"4-1","created":null,"updated":null,"text":null})j",
   R"j({"id":"4-1","created":null,"updated":null,"text":"","author":{"login":"","fullName":""}})j"},
  {"comment_author_null", &read_as<IssueComment>, R"j({"id":"4-1","author":null})j",
   "error: invalid type: null, expected struct Author"},
  {"comment_author_positional", &read_as<IssueComment>, R"j({"id":"4-1","author":["ann"]})j",
   R"j({"id":"4-1","created":null,"updated":null,"text":"","author":{"login":"ann","fullName":""}})j"},
  {"comment_missing_id", &read_as<IssueComment>, R"j({"text":"x"})j", "error: missing field `id`"},
  {"comment_positional_empty", &read_as<IssueComment>, "[]",
   "error: invalid length 0, expected struct IssueComment with 5 elements"},

  // WorkItem, WorkDuration, WorkItemFull
  {"work_item_full", &read_as<WorkItem>,
   R"j({"id":"w1","text":"t","author":{"login":"ann","fullName":"Ann"},"duration":{"presentation":"1h","minutes":60,"$type":"DurationValue"},"date":1700})j",
   R"j({"date":1700,"duration":{"minutes":60,"presentation":"1h"},"author":{"login":"ann","fullName":"Ann"},"text":"t"})j"},
  {"work_item_empty", &read_as<WorkItem>, "{}",
   R"j({"date":0,"duration":{"minutes":0,"presentation":""},"author":{"login":"","fullName":""},"text":""})j"},
  {"work_item_positional_empty", &read_as<WorkItem>, "[]",
   R"j({"date":0,"duration":{"minutes":0,"presentation":""},"author":{"login":"","fullName":""},"text":""})j"},
  {"work_item_text_null", &read_as<WorkItem>, R"j({"text":null})j", "error: invalid type: null, expected a string"},
  {"work_item_date_null", &read_as<WorkItem>, R"j({"date":null})j", "error: invalid type: null, expected i64"},
  {"work_item_duration_null", &read_as<WorkItem>, R"j({"duration":null})j",
   "error: invalid type: null, expected struct WorkDuration"},
  {"work_duration_presentation_null", &read_as<WorkItem>, R"j({"duration":{"presentation":null}})j",
   "error: invalid type: null, expected a string"},
  {"work_item_full_with_id", &read_as<WorkItemFull>, R"j({"id":"w1","date":5,"duration":{"minutes":3}})j",
   R"j({"id":"w1","date":5,"duration":{"minutes":3,"presentation":""},"author":{"login":"","fullName":""},"text":""})j"},
  {"work_item_full_without_id", &read_as<WorkItemFull>, "{}",
   R"j({"id":"","date":0,"duration":{"minutes":0,"presentation":""},"author":{"login":"","fullName":""},"text":""})j"},
  {"work_item_full_id_null", &read_as<WorkItemFull>, R"j({"id":null})j", "error: invalid type: null, expected a string"},

  // Attachment
  {"attachment_full", &read_as<Attachment>,
   R"j({"author":{"login":"ann","fullName":"Ann"},"created":99,"mimeType":"text/plain","size":12,"url":"/api/files/1?sign=x","name":"a.txt","id":"8-1"})j",
   R"j({"id":"8-1","name":"a.txt","url":"/api/files/1?sign=x","size":12,"mimeType":"text/plain","created":99,"author":{"login":"ann","fullName":"Ann"}})j"},
  {"attachment_minimal", &read_as<Attachment>, R"j({"id":"8-1"})j",
   R"j({"id":"8-1","name":"","url":"","size":0,"mimeType":"","created":0,"author":{"login":"","fullName":""}})j"},
  {"attachment_size_null", &read_as<Attachment>, R"j({"id":"8-1","size":null})j",
   "error: invalid type: null, expected i64"},
  {"attachment_name_null", &read_as<Attachment>, R"j({"id":"8-1","name":null})j",
   "error: invalid type: null, expected a string"},
  {"attachment_missing_id", &read_as<Attachment>, R"j({"name":"a"})j", "error: missing field `id`"},
  {"attachment_positional_empty", &read_as<Attachment>, "[]",
   "error: invalid length 0, expected struct Attachment with 7 elements"},
  {"attachment_list_one_without_id", &read_as<std::vector<Attachment>>, R"j([{"id":"1"},{"name":"b"}])j",
   "error: missing field `id`"},

  // Activity and its parts
  {"activity_full", &read_as<Activity>,
   R"j({"id":"a1","timestamp":123,"author":{"login":"ann"},"category":{"id":"CustomFieldCategory","$type":"ActivityCategory"},
       "field":{"name":"State","customField":{"name":"State","$type":"CustomField"}},
       "added":[{"$type":"StateBundleElement","name":"Fixed","id":"1-2"}],"removed":[{"name":"Open","id":"1-1"}]})j",
   R"j({"id":"a1","timestamp":123,"author":{"login":"ann","fullName":""},"category":{"id":"CustomFieldCategory"},
       "field":{"name":"State","customField":{"name":"State"}},
       "added":[{"$type":"StateBundleElement","name":"Fixed","id":"1-2"}],"removed":[{"name":"Open","id":"1-1"}]})j"},
  {"activity_minimal", &read_as<Activity>, R"j({"id":"a1"})j",
   R"j({"id":"a1","timestamp":0,"author":{"login":"","fullName":""},"category":{"id":""},"field":null,"added":null,"removed":null})j"},
  {"activity_field_null_and_kept_scalars", &read_as<Activity>,
   R"j({"id":"a1","field":null,"added":"text","removed":1.5,"category":{"id":null}})j",
   R"j({"id":"a1","timestamp":0,"author":{"login":"","fullName":""},"category":{"id":""},"field":null,"added":"text","removed":1.5})j"},
  {"activity_field_without_custom_field", &read_as<Activity>, R"j({"id":"a1","field":{"name":"summary"}})j",
   R"j({"id":"a1","timestamp":0,"author":{"login":"","fullName":""},"category":{"id":""},"field":{"name":"summary","customField":null},"added":null,"removed":null})j"},
  {"activity_category_null", &read_as<Activity>, R"j({"id":"a1","category":null})j",
   "error: invalid type: null, expected struct ActivityCategory"},
  {"activity_field_number", &read_as<Activity>, R"j({"id":"a1","field":5})j",
   "error: invalid type: integer `5`, expected struct ActivityField"},
  {"activity_custom_field_bool", &read_as<Activity>, R"j({"id":"a1","field":{"customField":true}})j",
   "error: invalid type: boolean `true`, expected struct ActivityCustomFieldRef"},
  {"activity_timestamp_null", &read_as<Activity>, R"j({"id":"a1","timestamp":null})j",
   "error: invalid type: null, expected i64"},
  {"activity_positional_empty", &read_as<Activity>, "[]",
   "error: invalid length 0, expected struct Activity with 7 elements"},

  // User and Author
  {"user_full", &read_as<User>,
   R"j({"$type":"User","banned":true,"email":"a@x","fullName":"Ann","login":"ann","id":"1-1"})j",
   R"j({"id":"1-1","login":"ann","fullName":"Ann","email":"a@x","banned":true})j"},
  {"user_nulls", &read_as<User>, R"j({"id":null,"login":null,"fullName":null,"email":null})j",
   R"j({"id":"","login":"","fullName":"","email":"","banned":false})j"},
  {"user_banned_null", &read_as<User>, R"j({"banned":null})j", "error: invalid type: null, expected a boolean"},
  {"user_positional", &read_as<User>, R"j(["1-1","ann"])j",
   R"j({"id":"1-1","login":"ann","fullName":"","email":"","banned":false})j"},
  {"author_login_number", &read_as<Author>, R"j({"login":1})j", "error: invalid type: integer `1`, expected a string"},
  {"author_sequence", &read_as<Author>, "1", "error: invalid type: integer `1`, expected struct Author"},

  // Project
  {"project_full", &read_as<Project>,
   R"j({"id":"0-1","shortName":"P","name":"Proj","description":"D","archived":true,
       "leader":{"id":"1-1","login":"ann","fullName":"Ann","email":"a@x","banned":false,"$type":"User"}})j",
   R"j({"id":"0-1","shortName":"P","name":"Proj","description":"D","archived":true,
       "leader":{"id":"1-1","login":"ann","fullName":"Ann","email":"a@x","banned":false}})j"},
  {"project_leader_null", &read_as<Project>, R"j({"id":"0-1","shortName":"P","name":null,"leader":null})j",
   R"j({"id":"0-1","shortName":"P","name":"","description":"","archived":false,"leader":null})j"},
  {"project_missing_short_name", &read_as<Project>, R"j({"id":"0-1"})j", "error: missing field `shortName`"},
  {"project_missing_both", &read_as<Project>, R"j({"name":"x"})j", "error: missing field `id`"},
  {"project_leader_string", &read_as<Project>, R"j({"id":"0-1","shortName":"P","leader":"ann"})j",
   "error: invalid type: string \"ann\", expected struct User"},
  {"project_positional_short", &read_as<Project>, R"j(["0-1"])j",
   "error: invalid length 1, expected struct Project with 6 elements"},
  {"project_positional", &read_as<Project>, R"j(["0-1","P"])j",
   R"j({"id":"0-1","shortName":"P","name":"","description":"","archived":false,"leader":null})j"},

  // AgileBoard
  {"board_full", &read_as<AgileBoard>, R"j({"name":"Board","id":"120-1","$type":"Agile"})j",
   R"j({"id":"120-1","name":"Board"})j"},
  {"board_name_null", &read_as<AgileBoard>, R"j({"id":"120-1","name":null})j",
   "error: invalid type: null, expected a string"},
  {"board_missing_id", &read_as<AgileBoard>, "{}", "error: missing field `id`"},
  {"board_positional_short", &read_as<AgileBoard>, R"j(["b"])j",
   "error: invalid length 1, expected struct AgileBoard with 2 elements"},
  {"board_positional_long", &read_as<AgileBoard>, R"j(["b","n"])j", R"j({"id":"b","name":"n"})j"},

  // Article and its parts
  {"article_full", &read_as<Article>,
   R"j({"id":"9-1","idReadable":"P-A-1","summary":"S","content":"C","updated":2,"created":1,"hasChildren":true,
       "parentArticle":{"id":"9-0","idReadable":"P-A-0","summary":"Parent","$type":"Article"},
       "project":{"id":"0-1","shortName":"P","name":"Proj"},"tags":[{"id":"t1","name":"doc"}],
       "visibility":{"$type":"LimitedVisibility","permittedGroups":[{"name":"All"}]},
       "reporter":{"login":"ann","fullName":"Ann"}})j",
   R"j({"id":"9-1","idReadable":"P-A-1","summary":"S","content":"C","updated":2,"created":1,"hasChildren":true,
       "parentArticle":{"id":"9-0","idReadable":"P-A-0","summary":"Parent"},
       "project":{"id":"0-1","shortName":"P","name":"Proj"},"tags":[{"id":"t1","name":"doc"}],
       "visibility":{"$type":"LimitedVisibility","permittedGroups":[{"name":"All"}]},
       "reporter":{"login":"ann","fullName":"Ann"}})j"},
  {"article_list_projection", &read_as<Article>,
   R"j({"id":"9-1","idReadable":"P-A-1","summary":"S","updated":2,"parentArticle":null,"project":{"shortName":"P"}})j",
   R"j({"id":"9-1","idReadable":"P-A-1","summary":"S","content":"","updated":2,"created":0,"hasChildren":false,
       "parentArticle":null,"project":{"id":"","shortName":"P","name":""},"tags":[],"visibility":null,"reporter":null})j"},
  {"article_tags_null", &read_as<Article>, R"j({"tags":null,"visibility":null})j",
   R"j({"id":"","idReadable":"","summary":"","content":"","updated":0,"created":0,"hasChildren":false,
       "parentArticle":null,"project":null,"tags":[],"visibility":null,"reporter":null})j"},
  {"article_tag_null_element", &read_as<Article>, R"j({"tags":[null]})j",
   "error: invalid type: null, expected struct ArticleTag"},
  {"article_tags_string", &read_as<Article>, R"j({"tags":"x"})j",
   "error: invalid type: string \"x\", expected a sequence"},
  {"article_updated_null", &read_as<Article>, R"j({"updated":null})j", "error: invalid type: null, expected i64"},
  {"article_created_string", &read_as<Article>, R"j({"created":"1"})j",
   "error: invalid type: string \"1\", expected i64"},
  {"article_has_children_null", &read_as<Article>, R"j({"hasChildren":null})j",
   "error: invalid type: null, expected a boolean"},
  {"article_parent_number", &read_as<Article>, R"j({"parentArticle":1})j",
   "error: invalid type: integer `1`, expected struct ArticleRef"},
  {"article_project_bool", &read_as<Article>, R"j({"project":false})j",
   "error: invalid type: boolean `false`, expected struct ArticleProjectRef"},
  {"article_reporter_sequence_reads_positionally", &read_as<Article>, R"j({"reporter":["ann","Ann"]})j",
   R"j({"id":"","idReadable":"","summary":"","content":"","updated":0,"created":0,"hasChildren":false,
       "parentArticle":null,"project":null,"tags":[],"visibility":null,"reporter":{"login":"ann","fullName":"Ann"}})j"},
};
// clang-format on

class RecordRead : public ::testing::TestWithParam<Case> {};

// A read from a parsed value: the message alone.
TEST_P(RecordRead, FromParsedValue) {
  // GetParam returns the row this instance was generated for, one of the kCases entries.
  const Case& c = GetParam();
  // Source::Value parses the input first and then reads the record from the parsed value. A
  // failure in that second step carries no line or column, so the message can be compared whole.
  Outcome got = c.read(c.input, Source::Value);
  // Only the expected text decides the branch. No JSON written form can start with "error: ",
  // since JSON text begins with a brace, bracket, quote, digit, minus sign or literal, so the
  // marker cannot be mistaken for a success.
  if (c.expected.starts_with(kErr)) {
    // Stops this row here, so a read that wrongly succeeds is reported with its written form
    // instead of being compared as a message.
    ASSERT_FALSE(got.ok) << got.text;
    // An exact match. For example, issue_missing_id must give "missing field `idReadable`" with
    // nothing after it, and issue_resolved_too_big must name the value that overflows i64.
    EXPECT_EQ(got.text, c.expected.substr(kErr.size()));
  } else {
    // A failed read that was expected to succeed reports its error text, which names the member or
    // type that was refused.
    ASSERT_TRUE(got.ok) << got.text;
    // Both sides go through json::to_pretty, so whitespace and line breaks inside the raw-string
    // expectations do not matter, but member order does. An expectation that does not parse
    // becomes "unparsable expectation: ..." and fails here instead of passing.
    EXPECT_EQ(got.text, pretty(c.expected));
  }
}

// A read from a body: the same record, or the same message followed by its position.
TEST_P(RecordRead, FromBody) {
  // The row is the same as in FromParsedValue, so any difference between the two tests comes only
  // from the Source.
  const Case& c = GetParam();
  // Source::Text reads straight from the text, so the reader can report where in the input it
  // stopped.
  Outcome got = c.read(c.input, Source::Text);
  // The same marker decides the branch as in the parsed-value test, so a row cannot expect success
  // on one path and failure on the other.
  if (c.expected.starts_with(kErr)) {
    // A read that wrongly succeeds is reported with its written form.
    ASSERT_FALSE(got.ok) << got.text;
    // The prefix fixes the message and the word that follows it, for example "missing field `id`
    // at line ". The line and column after that depend on the layout of the input, which spans
    // several lines in some rows, so they are not pinned.
    std::string prefix = std::string(c.expected.substr(kErr.size())) + " at line ";
    // starts_with, not equality, so only the message and the start of the position text must
    // match.
    EXPECT_TRUE(got.text.starts_with(prefix)) << got.text;
  } else {
    // A success expected from the body must also succeed here, with the error text shown if it
    // fails.
    ASSERT_TRUE(got.ok) << got.text;
    // Compared with the same pretty expectation as the parsed-value path, so reading from text and
    // reading from a parsed value must give identical records, member order included.
    EXPECT_EQ(got.text, pretty(c.expected));
  }
}

// Generates both tests once per kCases row, each named after its row, for example
// Records/RecordRead.FromBody/issue_full. A duplicate or invalid name fails when the tests are
// registered, before any of them runs.
INSTANTIATE_TEST_SUITE_P(Records, RecordRead, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
