/*
 * These tests check the JSON Schema objects that input_schema<T>() builds for each tool argument
 * type. A few schemas are compared as exact text. A parameterized table then checks every type's
 * root key order, the order of its properties and the shape of each property, where being required
 * and being uint32 decide the type, format, minimum and default members. The last tests check
 * escaped line feeds in descriptions, and that the cache hands out one shared object per type on
 * every thread.
 */
#include "server/input_schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tools/agile_args.hpp"
#include "tools/articles_args.hpp"
#include "tools/comments_args.hpp"
#include "tools/issues_args.hpp"
#include "tools/projects_args.hpp"
#include "tools/users_args.hpp"
#include "tools/work_items_args.hpp"

namespace quorlan_mcp::server {
namespace {

namespace t = tools;

std::string compact(const json::Value& value) { return value.dump(); }

// Reparsing and dumping the literal removes the effect of its line splits. Because the value keeps
// insertion order, the literal's member order must still match the schema's exactly.
std::string expected(std::string_view text) { return json::Value::parse(text).dump(); }

// The description every issue_id property must carry; the table test checks it for each type that
// has one.
constexpr std::string_view kIssueId =
    "Issue ID, either the readable ID (e.g. `PROJ-123`) or the database ID.";

// An optional uint32 property becomes a ["integer","null"] type with a format, a minimum of 0 and
// a null default. It is left out of "required".
TEST(InputSchema, ActivitiesArgsIsExact) {
  EXPECT_EQ(
      compact(*input_schema<t::issues::ActivitiesArgs>()),
      expected(
          R"({"type":"object","properties":{)"
          R"("issue_id":{"type":"string","description":"Issue ID, either the readable ID (e.g. `PROJ-123`) or the database ID."},)"
          R"("limit":{"type":["integer","null"],"format":"uint32","minimum":0,)"
          R"("description":"Maximum number of activity entries to return.","default":null}},)"
          R"("required":["issue_id"],"title":"ActivitiesArgs",)"
          R"("$schema":"https://json-schema.org/draft/2020-12/schema"})"));
}

// A type with no fields gets neither "properties" nor "required", only type, title and $schema.
TEST(InputSchema, EveryNoArgsIsExact) {
  const std::string no_args = expected(
      R"({"type":"object","title":"NoArgs","$schema":"https://json-schema.org/draft/2020-12/schema"})");
  EXPECT_EQ(compact(*input_schema<t::issues::NoArgs>()), no_args);
  EXPECT_EQ(compact(*input_schema<t::projects::NoArgs>()), no_args);
  EXPECT_EQ(compact(*input_schema<t::agile::NoArgs>()), no_args);
  EXPECT_EQ(compact(*input_schema<t::users::NoArgs>()), no_args);
}

TEST(InputSchema, GetUserAndAddWorkItemAreExact) {
  EXPECT_EQ(
      compact(*input_schema<t::users::GetUserArgs>()),
      expected(
          R"({"type":"object","properties":{"login":{"type":"string","description":"User login to look up."}},)"
          R"("required":["login"],"title":"GetUserArgs","$schema":"https://json-schema.org/draft/2020-12/schema"})"));
  // A required uint32 has the plain "integer" type and no default member, unlike the optional
  // limit above.
  EXPECT_EQ(compact((*input_schema<t::work_items::AddWorkItemArgs>())["properties"]["minutes"]),
            expected(R"({"type":"integer","format":"uint32","minimum":0,)"
                     R"("description":"Duration of the work in minutes (must be positive)."})"));
}

// "minimum" is the integer 0, written without a fraction.
TEST(InputSchema, MinimumIsAnInteger) {
  const auto schema = input_schema<t::users::ListUsersArgs>();
  EXPECT_TRUE((*schema)["properties"]["top"]["minimum"].is_number_integer());
  // Searching the dumped text checks the wire form as well as the value kind.
  EXPECT_NE(schema->dump().find(R"("minimum":0,)"), std::string::npos);
}

struct SchemaCase {
  std::string title;
  SharedSchema (*schema)();
  std::vector<std::string> properties;  // in declaration order
  std::vector<std::string> required;    // empty: no "required" member
  // A name in either u32 list gets the integer type plus format and minimum. A name in neither
  // list is expected to be a string.
  std::vector<std::string> optional_u32;
  std::vector<std::string> required_u32;
};

class SchemaTable : public ::testing::TestWithParam<SchemaCase> {};

// The root keys must be type, properties, then required only if there are required names, then
// title and $schema. For example, SearchIssuesArgs has no required names, so its root keys are
// type, properties, title, $schema.
TEST_P(SchemaTable, MembersFollowTheDeclaration) {
  const SchemaCase& c = GetParam();
  const json::Value& schema = *c.schema();

  std::vector<std::string> root_keys;
  for (const auto& [key, value] : schema.items()) root_keys.push_back(key);
  std::vector<std::string> want_root{"type", "properties"};
  if (!c.required.empty()) want_root.push_back("required");
  want_root.insert(want_root.end(), {"title", "$schema"});
  EXPECT_EQ(root_keys, want_root);
  EXPECT_EQ(schema["title"], c.title);

  std::vector<std::string> properties;
  for (const auto& [key, field] : schema["properties"].items()) {
    properties.push_back(key);
    const bool is_required = std::find(c.required.begin(), c.required.end(), key) != c.required.end();
    const bool is_u32 =
        std::find(c.optional_u32.begin(), c.optional_u32.end(), key) != c.optional_u32.end() ||
        std::find(c.required_u32.begin(), c.required_u32.end(), key) != c.required_u32.end();
    const std::string inner = is_u32 ? "integer" : "string";

    std::vector<std::string> field_keys;
    for (const auto& [k, v] : field.items()) field_keys.push_back(k);
    // The expected key order for each property is type, then format and minimum for a uint32, then
    // description, then default when the property is optional. For example, top in
    // SearchIssuesArgs expects type, format, minimum, description, default, while issue_id in
    // GetIssueArgs expects only type and description.
    std::vector<std::string> want_keys{"type"};
    if (is_u32) want_keys.insert(want_keys.end(), {"format", "minimum"});
    want_keys.push_back("description");
    if (!is_required) want_keys.push_back("default");
    EXPECT_EQ(field_keys, want_keys) << key;

    if (is_required) {
      EXPECT_EQ(field["type"], inner) << key;
    } else {
      // Optional properties pair their inner type with "null" and carry a null default; required
      // ones use the bare type name.
      EXPECT_EQ(field["type"], json::Value::array({inner, "null"})) << key;
      EXPECT_TRUE(field["default"].is_null()) << key;
    }
    if (is_u32) {
      EXPECT_EQ(field["format"], "uint32") << key;
      EXPECT_EQ(field["minimum"], 0) << key;
    }
    EXPECT_FALSE(field["description"].get<std::string>().empty()) << key;
    if (key == "issue_id") {
      EXPECT_EQ(field["description"], kIssueId);
    }
  }
  // The property names must appear in declaration order, not sorted; "required" is compared whole,
  // so its order must match as well.
  EXPECT_EQ(properties, c.properties);
  if (!c.required.empty()) {
    EXPECT_EQ(schema["required"], json::Value(c.required));
  }
}

// The title becomes each instance's test name, so titles must be unique and valid as gtest names.
INSTANTIATE_TEST_SUITE_P(
    ArgumentTypes, SchemaTable,
    ::testing::Values(
        SchemaCase{"SearchIssuesArgs",
                   &input_schema<t::issues::SearchIssuesArgs>,
                   {"query", "top", "skip"},
                   {},
                   {"top", "skip"},
                   {}},
        SchemaCase{
            "GetIssueArgs", &input_schema<t::issues::GetIssueArgs>, {"issue_id"}, {"issue_id"}, {}, {}},
        SchemaCase{"CreateIssueArgs",
                   &input_schema<t::issues::CreateIssueArgs>,
                   {"project_short_name", "summary", "description", "issue_type", "assignee"},
                   {"project_short_name", "summary"},
                   {},
                   {}},
        SchemaCase{"UpdateIssueArgs",
                   &input_schema<t::issues::UpdateIssueArgs>,
                   {"issue_id", "summary", "description"},
                   {"issue_id"},
                   {},
                   {}},
        SchemaCase{
            "DeleteIssueArgs", &input_schema<t::issues::DeleteIssueArgs>, {"issue_id"}, {"issue_id"}, {}, {}},
        SchemaCase{"ApplyCommandArgs",
                   &input_schema<t::issues::ApplyCommandArgs>,
                   {"issue_id", "command"},
                   {"issue_id", "command"},
                   {},
                   {}},
        SchemaCase{"ActivitiesArgs",
                   &input_schema<t::issues::ActivitiesArgs>,
                   {"issue_id", "limit"},
                   {"issue_id"},
                   {"limit"},
                   {}},
        SchemaCase{"IssueIdArgs", &input_schema<t::issues::IssueIdArgs>, {"issue_id"}, {"issue_id"}, {}, {}},
        SchemaCase{"AddAttachmentArgs",
                   &input_schema<t::issues::AddAttachmentArgs>,
                   {"issue_id", "file_path", "content", "filename"},
                   {"issue_id"},
                   {},
                   {}},
        SchemaCase{"AttachmentIdArgs",
                   &input_schema<t::issues::AttachmentIdArgs>,
                   {"issue_id", "attachment_id"},
                   {"issue_id", "attachment_id"},
                   {},
                   {}},
        SchemaCase{"ListCommentsArgs",
                   &input_schema<t::comments::ListCommentsArgs>,
                   {"issue_id"},
                   {"issue_id"},
                   {},
                   {}},
        SchemaCase{"AddCommentArgs",
                   &input_schema<t::comments::AddCommentArgs>,
                   {"issue_id", "text"},
                   {"issue_id", "text"},
                   {},
                   {}},
        SchemaCase{"ListWorkItemsArgs",
                   &input_schema<t::work_items::ListWorkItemsArgs>,
                   {"issue_id"},
                   {"issue_id"},
                   {},
                   {}},
        SchemaCase{"AddWorkItemArgs",
                   &input_schema<t::work_items::AddWorkItemArgs>,
                   {"issue_id", "minutes", "description"},
                   {"issue_id", "minutes", "description"},
                   {},
                   {"minutes"}},
        SchemaCase{"DeleteWorkItemArgs",
                   &input_schema<t::work_items::DeleteWorkItemArgs>,
                   {"issue_id", "work_item_id"},
                   {"issue_id", "work_item_id"},
                   {},
                   {}},
        SchemaCase{"ProjectRefArgs",
                   &input_schema<t::projects::ProjectRefArgs>,
                   {"short_name"},
                   {"short_name"},
                   {},
                   {}},
        SchemaCase{"ListArticlesArgs",
                   &input_schema<t::articles::ListArticlesArgs>,
                   {"project_short_name", "query", "top"},
                   {},
                   {"top"},
                   {}},
        SchemaCase{"ArticleIdArgs", &input_schema<t::articles::ArticleIdArgs>, {"id"}, {"id"}, {}, {}},
        SchemaCase{"CreateArticleArgs",
                   &input_schema<t::articles::CreateArticleArgs>,
                   {"project_short_name", "summary", "content", "parent_id"},
                   {"project_short_name", "summary"},
                   {},
                   {}},
        SchemaCase{"UpdateArticleArgs",
                   &input_schema<t::articles::UpdateArticleArgs>,
                   {"id", "summary", "content"},
                   {"id"},
                   {},
                   {}},
        SchemaCase{"ListSprintsArgs",
                   &input_schema<t::agile::ListSprintsArgs>,
                   {"board_name"},
                   {"board_name"},
                   {},
                   {}},
        SchemaCase{"SetSprintArgs",
                   &input_schema<t::agile::SetSprintArgs>,
                   {"issue_id", "board_name", "sprint_name"},
                   {"issue_id", "board_name", "sprint_name"},
                   {},
                   {}},
        SchemaCase{
            "ListUsersArgs", &input_schema<t::users::ListUsersArgs>, {"query", "top"}, {}, {"top"}, {}},
        SchemaCase{"GetUserArgs", &input_schema<t::users::GetUserArgs>, {"login"}, {"login"}, {}, {}}),
    [](const auto& param_info) { return param_info.param.title; });

// Descriptions with line feeds are written as \n escapes on the wire.
TEST(InputSchema, MultiLineDescriptionsKeepTheirLineFeeds) {
  const auto schema = input_schema<t::issues::SearchIssuesArgs>();
  EXPECT_EQ((*schema)["properties"]["query"]["description"],
            "Quorlan search query, e.g. `project: PROJ State: Open #Unresolved`.\nDefaults to all visible "
            "issues when empty.");
  // In the dumped text the line feed appears as the two characters backslash and n.
  EXPECT_NE(schema->dump().find(R"(#Unresolved`.\nDefaults)"), std::string::npos);
  // Both types have a field named id, yet their descriptions differ, so one field name does not
  // imply one shared text.
  EXPECT_NE((*input_schema<t::articles::ArticleIdArgs>())["properties"]["id"]["description"],
            (*input_schema<t::articles::UpdateArticleArgs>())["properties"]["id"]["description"]);
}

TEST(InputSchemaCache, OneObjectPerTypeOnEveryThread) {
  const auto first = input_schema<t::projects::ProjectRefArgs>();
  // A second call returns the same object, not a rebuilt copy.
  EXPECT_EQ(first.get(), input_schema<t::projects::ProjectRefArgs>().get());

  // The four NoArgs types are separate entries with the same content.
  const auto issues = input_schema<t::issues::NoArgs>();
  const auto projects = input_schema<t::projects::NoArgs>();
  // Entries are kept per type, not per content: equal schemas still get separate objects.
  EXPECT_NE(issues.get(), projects.get());
  EXPECT_EQ(*issues, *projects);

  SharedSchema elsewhere;
  // A call from a new thread returns the pointer the first thread got.
  std::thread([&] { elsewhere = input_schema<t::projects::ProjectRefArgs>(); }).join();
  EXPECT_EQ(elsewhere.get(), first.get());
}

}  // namespace
}  // namespace quorlan_mcp::server
