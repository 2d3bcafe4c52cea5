/*
 * Tests tools/list and tools/call on a Server whose client resolver refuses every call, so a call
 * either fails early with a lookup, task or argument error, or gets as far as resolving the client
 * and comes back with the refusal. The listing, lookup and schema-sharing tests read the one
 * ToolTable that every Server uses. The CallErrors suites check the exact code and message for
 * each kind of bad params. ReaderFixture calls from_arguments directly to show which values fit.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/log_setup.hpp"
#include "fakes/tool_harness.hpp"
#include "server/server.hpp"
#include "server/tool_route.hpp"
#include "server/tool_table.hpp"
#include "support/run_sync.hpp"
#include "tools/issues_args.hpp"
#include "tools/users_args.hpp"
#include "tools/work_items_args.hpp"

namespace quorlan_mcp::server {
namespace {

// Any call whose message equals this text got past argument reading, because only the resolver
// returns it.
const std::string kNoPrincipal = "no authenticated principal on the request";

// A server whose calls have no client: every call whose arguments fit stops at
// resolving it, with -32600.
class ToolCalls : public ::testing::Test {
 protected:
  // The lambda ignores the context and returns an error every time, so no tool body ever runs in
  // this fixture.
  Server server{quorlan_test::resolver_of([](const CallContext&) -> quorlan_test::ResolvedClient {
    return std::unexpected(McpError::invalid_request(kNoPrincipal));
  })};
  CallContext context;

  // The text must be valid JSON. run_sync waits for the result of the asynchronous call_tool so
  // each test can check it directly.
  McpResult<json::Value> call(std::string_view params_text) const {
    return quorlan_test::run_sync(server.call_tool(json::Value::parse(params_text), context));
  }
};

TEST_F(ToolCalls, ListsThe33ToolsInByteOrder) {
  // The object has one member, so "tools" is the only one present.
  const json::Value result = server.list_tools();
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result.size(), 1u) << "no nextCursor";

  std::vector<std::string> names;
  for (const auto& tool : result["tools"]) {
    names.push_back(tool["name"]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : tool.items()) keys.push_back(key);
    // This check holds only if items() yields members in exactly this order and the tool has no
    // other member, such as execution.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"})) << tool["name"];
  }
  // The order is bytewise, so "list_project_states" and "list_project_vcs_processors" come before
  // "list_projects": after the shared "list_project", '_' (0x5F) sorts below 's' (0x73).
  EXPECT_EQ(names, (std::vector<std::string>{"add_comment",
                                             "add_issue_attachment",
                                             "add_work_item",
                                             "apply_command",
                                             "create_article",
                                             "create_issue",
                                             "delete_article",
                                             "delete_issue",
                                             "delete_issue_attachment",
                                             "delete_work_item",
                                             "get_article",
                                             "get_current_user",
                                             "get_issue",
                                             "get_issue_activities",
                                             "get_issue_attachment",
                                             "get_project",
                                             "get_user",
                                             "list_articles",
                                             "list_boards",
                                             "list_comments",
                                             "list_issue_attachments",
                                             "list_issue_custom_fields",
                                             "list_link_types",
                                             "list_project_states",
                                             "list_project_vcs_processors",
                                             "list_projects",
                                             "list_sprints",
                                             "list_users",
                                             "list_work_items",
                                             "search_issues",
                                             "set_issue_sprint",
                                             "update_article",
                                             "update_issue"}));
}

TEST_F(ToolCalls, ListedToolCarriesItsDescriptionAndSchema) {
  const json::Value tools = server.list_tools()["tools"];
  // The lambda returns a copy of the matching tool, or a null Value when no name matches. Both
  // returns deduce json::Value.
  auto find = [&](std::string_view name) {
    for (const auto& tool : tools)
      if (tool["name"] == name) return tool;
    return json::Value();
  };
  // Comparing dump() output checks member order as well as content. A tool with no arguments has a
  // schema titled NoArgs with just type, title and $schema.
  EXPECT_EQ(find("list_boards").dump(),
            json::Value::parse(R"({"name":"list_boards","description":"List agile boards (id and name).",)"
                               R"("inputSchema":{"type":"object","title":"NoArgs",)"
                               R"("$schema":"https://json-schema.org/draft/2020-12/schema"}})")
                .dump());
  EXPECT_EQ(
      find("add_issue_attachment")["description"],
      "Upload a file as an attachment on an issue, e.g. a screenshot or log. Provide exactly one of "
      "`file_path` (a local path) or `content` (base64 bytes, with `filename`). Quorlan infers the MIME "
      "type from the file name's extension. Returns the created attachment(s) with id, name, url, size, "
      "and mimeType.");
  // Two tools that take only an issue id report the same schema title.
  EXPECT_EQ(find("list_issue_custom_fields")["inputSchema"]["title"], "IssueIdArgs");
  EXPECT_EQ(find("list_issue_attachments")["inputSchema"]["title"], "IssueIdArgs");
}

TEST_F(ToolCalls, TableLookupIsExact) {
  const ToolTable& table = ToolTable::instance();
  EXPECT_EQ(table.entries().size(), 33u);
  // Each entry is found at its own address, so find returns pointers into the table, not copies.
  for (const ToolEntry& entry : table.entries()) EXPECT_EQ(table.find(entry.tool.name), &entry) << entry.tool.name;
  EXPECT_NE(table.find("search_issues"), nullptr);
  // Matching is byte for byte: different letter case, a trailing space, a prefix, the empty string
  // and an unknown name all return null.
  EXPECT_EQ(table.find("Search_issues"), nullptr);
  EXPECT_EQ(table.find("search_issues "), nullptr);
  EXPECT_EQ(table.find("search_issue"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(table.find("zzz"), nullptr);
}

TEST_F(ToolCalls, TableIsBuiltOnceAndListedAsBuilt) {
  // instance() returns the same object on every call, and list_tools() equals the table's prebuilt
  // list_result().
  EXPECT_EQ(&ToolTable::instance(), &ToolTable::instance());
  EXPECT_EQ(server.list_tools(), ToolTable::instance().list_result());
  // A second server built with a null client finds the same Tool pointer, so tool records belong
  // to the table, not to each server.
  const Server other{shared_client(nullptr)};
  EXPECT_EQ(other.find_tool("get_user"), server.find_tool("get_user"));
}

TEST_F(ToolCalls, ToolsOfOneTypeShareOneSchemaObject) {
  // Within a group, every tool points to one schema Value; the test compares raw pointers from
  // input_schema.get().
  const std::vector<std::vector<std::string_view>> groups{
      {"get_project", "list_project_states", "list_project_vcs_processors"},
      {"list_issue_custom_fields", "list_issue_attachments"},
      {"get_issue_attachment", "delete_issue_attachment"},
      {"get_article", "delete_article"}};
  for (const auto& group : groups) {
    const json::Value* shared = server.find_tool(group.front())->input_schema.get();
    for (std::string_view name : group) EXPECT_EQ(server.find_tool(name)->input_schema.get(), shared) << name;
  }
  // These two get distinct schema objects, so sharing follows the groups above rather than
  // applying to every pair of tools.
  EXPECT_NE(server.find_tool("list_boards")->input_schema.get(), server.find_tool("list_projects")->input_schema.get());
}

TEST_F(ToolCalls, FindToolGivesTheRecord) {
  const Tool* tool = server.find_tool("get_user");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->name, "get_user");
  EXPECT_EQ(tool->description, "Get a single user by login.");
  EXPECT_EQ(tool->task_support(), "forbidden");
  // An unknown name gives a null pointer, which EXPECT_FALSE checks.
  EXPECT_FALSE(server.find_tool("get_users"));
}

TEST(ToolTaskSupport, ReadsTheExecutionMember) {
  // task_support() gives "forbidden" both when execution is nullopt and when it is an object with
  // no taskSupport member. Otherwise it returns that member's string.
  Tool tool{"x", "y", nullptr, std::nullopt};
  EXPECT_EQ(tool.task_support(), "forbidden");
  tool.execution = json::Value::object();
  EXPECT_EQ(tool.task_support(), "forbidden");
  tool.execution = json::Value::parse(R"({"taskSupport":"optional"})");
  EXPECT_EQ(tool.task_support(), "optional");
  tool.execution = json::Value::parse(R"({"taskSupport":"required"})");
  EXPECT_EQ(tool.task_support(), "required");
}

TEST_F(ToolCalls, TaskEnqueueIsLoggedByTheProtocolLayerOnly) {
  {
    // At level info, the failing call with an unknown tool and a task member still logs exactly
    // one enqueue line, under the mcp::handler target.
    log::CapturedLines all("info");
    ASSERT_FALSE(call(R"({"name":"no_such_tool","task":{}})"));
    const auto lines = all.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO mcp::handler: Enqueueing task for tool call: no_such_tool\n"), std::string::npos)
        << lines[0];
  }
  // The default directives filter out that info line, so nothing is captured.
  log::CapturedLines by_default(log::LogFilter::kDefaultDirectives);
  ASSERT_FALSE(call(R"({"name":"no_such_tool","task":{}})"));
  EXPECT_TRUE(by_default.lines().empty());
}

// The label names the instantiated test through the name lambda, so gtest needs each label to be
// unique and made of letters, digits and underscores.
struct ErrorCase {
  std::string label;
  std::string params;
  int code;
  std::string message;
};

// CallErrors inherits the refusing server, so a case whose arguments fit ends with -32600 and
// kNoPrincipal.
class CallErrors : public ToolCalls, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(CallErrors, AnswerWithTheError) {
  const ErrorCase& c = GetParam();
  const McpResult<json::Value> result = call(c.params);
  // result->dump() is evaluated only when the assertion fails, that is, when a value is present.
  ASSERT_FALSE(result) << result->dump();
  EXPECT_EQ(result.error().code, c.code);
  EXPECT_EQ(result.error().message, c.message);
  // None of the errors tested here carries a data member.
  EXPECT_FALSE(result.error().data);
}

// Only errors from reading a tool's arguments carry this prefix. Name, lookup and task errors come
// without it.
const std::string kBad = "failed to deserialize parameters: ";

// A task member is refused for a known tool with -32602 and for an unknown tool with -32603, so
// the task check comes before the tool lookup. A null task counts as no task, and that call goes
// on to resolution. Name matching is exact.
INSTANTIATE_TEST_SUITE_P(
    TaskAndLookup, CallErrors,
    ::testing::Values(
        ErrorCase{"task_for_known_tool", R"({"name":"get_issue","arguments":{"issue_id":"A-1"},"task":{}})",
                  -32602, "Tool does not support task-based invocation"},
        ErrorCase{"task_for_unknown_tool", R"({"name":"no_such_tool","task":{"ttl":5}})", -32603,
                  "Task processing not implemented"},
        ErrorCase{"unknown_tool", R"({"name":"no_such_tool","arguments":{}})", -32602, "tool not found"},
        ErrorCase{"other_letter_case", R"({"name":"GET_ISSUE","arguments":{"issue_id":"A-1"}})", -32602,
                  "tool not found"},
        ErrorCase{"trailing_space", R"({"name":"get_issue ","arguments":{"issue_id":"A-1"}})", -32602,
                  "tool not found"},
        ErrorCase{"null_task_is_no_task",
                  R"({"name":"get_issue","arguments":{"issue_id":"A-1"},"task":null})", -32600,
                  kNoPrincipal},
        ErrorCase{"no_name", R"({"arguments":{}})", -32602, "missing field `name`"},
        ErrorCase{"name_not_a_string", R"({"name":5})", -32602,
                  "invalid type: integer `5`, expected a string"}),
    [](const auto& param_info) { return param_info.param.label; });

// Absent, null or {} arguments all report the first missing required field. 4294967296 (one above
// the u32 maximum) and -1 are "invalid value"; 10.0 and 1e3 (printed as 1000.0) are "invalid
// type". Strings are quoted in the message with their escapes. With only minutes:"30", the type
// error wins over the missing issue_id. With two wrong types, summary's error is reported, not
// project_short_name's. Keys are case-sensitive, and a nested arguments object does not count.
INSTANTIATE_TEST_SUITE_P(
    BadArguments, CallErrors,
    ::testing::Values(
        ErrorCase{"no_arguments", R"({"name":"get_issue"})", -32602, kBad + "missing field `issue_id`"},
        ErrorCase{"null_arguments", R"({"name":"get_issue","arguments":null})", -32602,
                  kBad + "missing field `issue_id`"},
        ErrorCase{"empty_arguments", R"({"name":"get_issue","arguments":{}})", -32602,
                  kBad + "missing field `issue_id`"},
        ErrorCase{"integer_for_string", R"({"name":"get_issue","arguments":{"issue_id":123}})", -32602,
                  kBad + "invalid type: integer `123`, expected a string"},
        ErrorCase{"null_for_required_string", R"({"name":"get_issue","arguments":{"issue_id":null}})", -32602,
                  kBad + "invalid type: null, expected a string"},
        ErrorCase{"array_for_string", R"({"name":"get_issue","arguments":{"issue_id":["A-1"]}})", -32602,
                  kBad + "invalid type: sequence, expected a string"},
        ErrorCase{"object_for_string", R"({"name":"get_issue","arguments":{"issue_id":{"id":"A-1"}}})",
                  -32602, kBad + "invalid type: map, expected a string"},
        ErrorCase{"boolean_for_string", R"({"name":"get_issue","arguments":{"issue_id":true}})", -32602,
                  kBad + "invalid type: boolean `true`, expected a string"},
        ErrorCase{"case_different_key", R"({"name":"get_issue","arguments":{"Issue_Id":"A-1"}})", -32602,
                  kBad + "missing field `issue_id`"},
        ErrorCase{"nested_arguments", R"({"name":"get_issue","arguments":{"arguments":{"issue_id":"A-1"}}})",
                  -32602, kBad + "missing field `issue_id`"},
        ErrorCase{"top_too_large", R"({"name":"search_issues","arguments":{"top":4294967296}})", -32602,
                  kBad + "invalid value: integer `4294967296`, expected u32"},
        ErrorCase{"top_negative", R"({"name":"search_issues","arguments":{"top":-1}})", -32602,
                  kBad + "invalid value: integer `-1`, expected u32"},
        ErrorCase{"top_float", R"({"name":"search_issues","arguments":{"top":10.0}})", -32602,
                  kBad + "invalid type: floating point `10.0`, expected u32"},
        ErrorCase{"top_exponent", R"({"name":"search_issues","arguments":{"skip":1e3}})", -32602,
                  kBad + "invalid type: floating point `1000.0`, expected u32"},
        ErrorCase{"top_digits_as_string", R"({"name":"search_issues","arguments":{"top":"10"}})", -32602,
                  kBad + "invalid type: string \"10\", expected u32"},
        ErrorCase{"string_with_escapes", R"({"name":"list_users","arguments":{"top":"a\"b\nc"}})", -32602,
                  kBad + "invalid type: string \"a\\\"b\\nc\", expected u32"},
        ErrorCase{"minutes_missing",
                  R"({"name":"add_work_item","arguments":{"issue_id":"A-1","description":"d"}})", -32602,
                  kBad + "missing field `minutes`"},
        ErrorCase{
            "minutes_null",
            R"({"name":"add_work_item","arguments":{"issue_id":"A-1","minutes":null,"description":"d"}})",
            -32602, kBad + "invalid type: null, expected u32"},
        ErrorCase{"wrong_type_beats_missing", R"({"name":"add_work_item","arguments":{"minutes":"30"}})",
                  -32602, kBad + "invalid type: string \"30\", expected u32"},
        ErrorCase{"first_wrong_type_wins",
                  R"({"name":"create_issue","arguments":{"summary":1,"project_short_name":2}})", -32602,
                  kBad + "invalid type: integer `1`, expected a string"},
        ErrorCase{"first_missing_in_declaration_order",
                  R"({"name":"set_issue_sprint","arguments":{"sprint_name":"S"}})", -32602,
                  kBad + "missing field `issue_id`"},
        ErrorCase{"arguments_not_an_object", R"({"name":"get_issue","arguments":["A-1"]})", -32602,
                  kBad + "invalid type: sequence, expected struct GetIssueArgs"}),
    [](const auto& param_info) { return param_info.param.label; });

// Arguments that fit reach the client resolution (which fails: no client).
INSTANTIATE_TEST_SUITE_P(
    ArgumentsThatFit, CallErrors,
    ::testing::Values(
        ErrorCase{"no_args_tool_takes_any_object", R"({"name":"list_projects","arguments":{"x":1,"y":[2]}})",
                  -32600, kNoPrincipal},
        ErrorCase{"no_args_tool_without_arguments", R"({"name":"get_current_user"})", -32600,
                  kNoPrincipal},
        ErrorCase{"empty_issue_id", R"({"name":"get_issue","arguments":{"issue_id":""}})", -32600,
                  kNoPrincipal},
        ErrorCase{"optional_null", R"({"name":"search_issues","arguments":{"top":null,"query":null}})",
                  -32600, kNoPrincipal},
        ErrorCase{"minutes_zero",
                  R"({"name":"add_work_item","arguments":{"issue_id":"A-1","minutes":0,"description":"d"}})",
                  -32600, kNoPrincipal}),
    [](const auto& param_info) { return param_info.param.label; });

// read parses the text when it is given. Passing nullopt stands for a call with no arguments
// member at all.
struct ReaderFixture : ToolCalls {
  template <class T>
  McpResult<T> read(std::optional<std::string_view> arguments) {
    std::optional<json::Value> value;
    if (arguments) value = json::Value::parse(*arguments);
    // The optional Value is moved into from_arguments, the same entry point call_tool's route
    // uses.
    return from_arguments<T>(std::move(value));
  }
};

TEST_F(ReaderFixture, ReadsValuesAndSkipsUnknownKeys) {
  // Unknown keys are skipped at any depth, top accepts the u32 maximum 4294967295, and null leaves
  // an optional field empty.
  auto search =
      read<tools::issues::SearchIssuesArgs>(R"({"extra":{"deep":[1]},"top":4294967295,"skip":null})");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->top, 4294967295u);
  EXPECT_FALSE(search->skip);
  EXPECT_FALSE(search->query);

  // Key order in the object does not matter, and minutes of 0 is accepted.
  auto work = read<tools::work_items::AddWorkItemArgs>(R"({"description":"d","minutes":0,"issue_id":"A-1"})");
  ASSERT_TRUE(work);
  EXPECT_EQ(work->issue_id, "A-1");
  EXPECT_EQ(work->minutes, 0u);
  EXPECT_EQ(work->description, "d");

  // With no arguments, every optional field stays empty.
  auto users = read<tools::users::ListUsersArgs>(std::nullopt);
  ASSERT_TRUE(users);
  EXPECT_FALSE(users->query);
  EXPECT_FALSE(users->top);

  // AttachmentIdArgs needs issue_id as well as attachment_id, and the missing one is named in the
  // message.
  auto missing = read<tools::issues::AttachmentIdArgs>(R"({"attachment_id":"1-2"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to deserialize parameters: missing field `issue_id`");
}

TEST(CallToolResult, HoldsOneTextItem) {
  // The text goes in as-is as the single text item, with isError false. Its newlines and quotes
  // reappear as escapes when dumped.
  EXPECT_EQ(call_tool_result("{\n  \"ok\": true\n}").dump(),
            R"({"content":[{"type":"text","text":"{\n  \"ok\": true\n}"}],"isError":false})");
}

}  // namespace
}  // namespace quorlan_mcp::server
