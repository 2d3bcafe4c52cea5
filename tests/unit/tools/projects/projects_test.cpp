// list_projects and get_project through tools/call.
#include <gtest/gtest.h>

#include <string>

#include "fakes/tool_harness.hpp"
#include "projects_fixture.hpp"
#include "tool_expect.hpp"

namespace quorlan_test {
namespace {

// Both PROJ projects are printed, so duplicates are not merged. indent shifts each project two
// spaces to match its place inside the printed array, and the projects are joined by ",\n".
TEST(ListProjects, PrintsEveryProjectInTrackerOrder) {
  ToolHarness h;
  serve_projects(h);
  auto text = h.call_text("list_projects");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, "[\n" + indent(kProjOutput, 2) + ",\n" + indent(kDupOutput, 2) + ",\n" +
                       indent(kSpacedOutput, 2) + "\n]");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + std::string(kProjectsTarget)});
}

// An empty list prints "[]", and a 403 becomes the HTTP error. One entry without shortName fails
// the whole answer rather than being skipped.
TEST(ListProjects, EmptyListAndFailures) {
  {
    ToolHarness h;
    h.tracker.on("GET", kProjectsTarget, FakeAnswer::json("[]"));
    EXPECT_EQ(h.call_text("list_projects"), "[]");
  }
  {
    ToolHarness h;
    h.tracker.on("GET", kProjectsTarget, FakeAnswer::text(403, "admin only"));
    expect_error(h.call_text("list_projects"), kInternal,
                 "HTTP 403 from " + h.url(kProjectsTarget) + ": admin only");
  }
  {
    // A project without a short name fails the whole answer.
    ToolHarness h;
    h.tracker.on("GET", kProjectsTarget, FakeAnswer::json(R"([{"id":"0-1"}])"));
    auto result = h.call_text("list_projects");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("decode response from " + h.url(kProjectsTarget) + ": ", 0), 0u)
        << result.error().message;
  }
}

// With two projects named PROJ, the lookup keeps the first in tracker order.
TEST(GetProject, FindsTheFirstExactMatch) {
  struct Case {
    const char* short_name;
    std::string expected;
  };
  const Case cases[] = {
      {"PROJ", kProjOutput},  // the first of two projects named PROJ
      {"S P", kSpacedOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.short_name);
    ToolHarness h;
    serve_projects(h);
    // These names hold no quote or backslash, so plain concatenation builds valid JSON arguments.
    auto text = h.call_text("get_project", std::string(R"({"short_name":")") + c.short_name + "\"}");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(GetProject, UnknownShortNameIsNotFound) {
  // Case-sensitive, untrimmed, and the empty name is looked up like any other.
  for (const char* short_name : {"proj", "PROJ ", ""}) {
    SCOPED_TRACE(short_name);
    ToolHarness h;
    serve_projects(h);
    expect_error(h.call_text("get_project", std::string(R"({"short_name":")") + short_name + "\"}"), kInternal,
                 std::string("project '") + short_name + "' not found");
    // The lookup uses only the project-list request; an unknown name sends nothing further.
    EXPECT_EQ(h.tracker.requests().size(), 1u);
  }
}

}  // namespace
}  // namespace quorlan_test
