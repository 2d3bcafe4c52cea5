// list_project_states through tools/call: finding the State field and reading its values.
#include <gtest/gtest.h>

#include <string>

#include "fakes/tool_harness.hpp"
#include "projects_fixture.hpp"
#include "tool_expect.hpp"

namespace quorlan_test {
namespace {

// 0-1 is the id of the first project with short name PROJ in serve_projects, so PROJ resolves to
// this path.
const std::string kStatesTarget =
    "/api/admin/projects/0-1/customFields?fields=field(name),bundle(values(name,description,isResolved))";

// The tool resolves the short name through the project list, then scans the custom fields. It uses
// the first entry whose field name is exactly "State" and whose bundle.values is an array, even an
// empty one. Entries that are not objects, or whose field, name or bundle has the wrong shape, are
// passed over, and with no match it prints "[]". In the malformed case the fifth entry has an
// empty array, so it wins and "Later" in the sixth is never printed.
TEST(ListProjectStates, PrintsTheValuesOfTheFirstStateFieldWithValues) {
  struct Case {
    const char* name;
    const char* fields;
    const char* expected;
  };
  const Case cases[] = {
      {"no custom fields", "[]", "[]"},
      {"no field named exactly State",
       R"([{"field":{"name":"state"},"bundle":{"values":[{"name":"Open"}]}},
           {"field":{"name":"Priority"},"bundle":{"values":[{"name":"High"}]}}])",
       "[]"},
      {"State without a values array only",
       R"([{"field":{"name":"State"},"bundle":{"values":null}}, {"field":{"name":"State"}}])", "[]"},
      {"malformed entries are passed over",
       R"([5, {"field":"State"}, {"field":{"name":["State"]}},
           {"field":{"name":"State"},"bundle":[1]},
           {"field":{"name":"State"},"bundle":{"values":[]}},
           {"field":{"name":"State"},"bundle":{"values":[{"name":"Later"}]}}])",
       "[]"},
      {"second State field used when the first has no values array",
       R"([{"field":{"name":"State"},"bundle":{"values":{"name":"Open"}}},
           {"field":{"name":"State"},"bundle":{"values":[
             {"name":"Open","description":"Needs work","isResolved":false,"$type":"StateBundleElement"},
             {"name":"Fixed","description":null,"isResolved":true},
             {"name":null}]}}])",
       R"([
  {
    "name": "Open",
    "description": "Needs work",
    "isResolved": false
  },
  {
    "name": "Fixed",
    "description": "",
    "isResolved": true
  },
  {
    "name": "",
    "description": "",
    "isResolved": false
  }
])"},
  };
  // Every case sends exactly two requests, the project list and then the states, whatever the
  // field data holds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHarness h;
    serve_projects(h);
    h.tracker.on("GET", kStatesTarget, FakeAnswer::json(c.fields));
    auto text = h.call_text("list_project_states", R"({"short_name":"PROJ"})");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.expected);
    const std::vector<std::string> expected_requests = {"GET " + std::string(kProjectsTarget), "GET " + kStatesTarget};
    EXPECT_EQ(h.request_lines(), expected_requests);
  }
}

// Each bad value follows a good "Ok" value, so one unreadable value fails the whole list instead
// of being skipped. A null isResolved fails even though a missing one reads as false, and a null
// description reads as "".
TEST(ListProjectStates, UnreadableValueFailsTheWholeList) {
  for (const char* value : {R"({"name":"Open","isResolved":null})", R"({"name":7})", R"({"description":true})",
                            R"({"isResolved":"true"})", R"("Open")"}) {
    SCOPED_TRACE(value);
    ToolHarness h;
    serve_projects(h);
    h.tracker.on("GET", kStatesTarget,
                 FakeAnswer::json(std::string(R"([{"field":{"name":"State"},"bundle":{"values":[{"name":"Ok"},)") +
                                  value + "]}}]"));
    auto result = h.call_text("list_project_states", R"({"short_name":"PROJ"})");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, kInternal);
    EXPECT_EQ(result.error().message.rfind("decode state value: ", 0), 0u) << result.error().message;
    // The message must also carry detail after the fixed prefix.
    EXPECT_GT(result.error().message.size(), std::string_view("decode state value: ").size());
  }
}

// "S P" resolves to the id "0/3 x", which goes into the path as 0%2F3%20x.
TEST(ListProjectStates, ProjectIdIsEncodedInThePath) {
  ToolHarness h;
  serve_projects(h);
  const std::string target =
      "/api/admin/projects/0%2F3%20x/customFields?fields=field(name),bundle(values(name,description,isResolved))";
  h.tracker.on("GET", target, FakeAnswer::json("[]"));
  EXPECT_EQ(h.call_text("list_project_states", R"({"short_name":"S P"})"), "[]");
  EXPECT_EQ(h.tracker.count("GET", target), 1u);
}

// The lookup is case-sensitive, so "proj" is not found and only the project list is requested. A
// 404 on the states becomes the HTTP error, and an object answer instead of an array fails
// decoding.
TEST(ListProjectStates, Failures) {
  {
    ToolHarness h;
    serve_projects(h);
    expect_error(h.call_text("list_project_states", R"({"short_name":"proj"})"), kInternal,
                 "project 'proj' not found");
    EXPECT_EQ(h.tracker.requests().size(), 1u);
  }
  {
    ToolHarness h;
    serve_projects(h);
    h.tracker.on("GET", kStatesTarget, FakeAnswer::text(404, "missing"));
    expect_error(h.call_text("list_project_states", R"({"short_name":"PROJ"})"), kInternal,
                 "HTTP 404 from " + h.url(kStatesTarget) + ": missing");
  }
  {
    // The answer must be an array.
    ToolHarness h;
    serve_projects(h);
    h.tracker.on("GET", kStatesTarget, FakeAnswer::json(R"({"field":{"name":"State"}})"));
    auto result = h.call_text("list_project_states", R"({"short_name":"PROJ"})");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("decode response from " + h.url(kStatesTarget) + ": ", 0), 0u)
        << result.error().message;
  }
}

}  // namespace
}  // namespace quorlan_test
