// list_project_vcs_processors through tools/call: the lenient reading of processors.
#include <gtest/gtest.h>

#include <string>

#include "fakes/tool_harness.hpp"
#include "projects_fixture.hpp"
#include "tool_expect.hpp"

namespace quorlan_test {
namespace {

// The settings request for project 0-1, the project that short name PROJ resolves to.
const std::string kVcsTarget =
    "/api/admin/projects/0-1?fields=plugins(vcsIntegrationSettings(processors($type,enabled,path,server(url))))";

// Reading is lenient. A missing or wrong-shaped level on the path plugins, vcsIntegrationSettings,
// processors yields "[]" rather than an error. Each processor element prints $type, enabled, path
// and server.url as serverUrl. A member of the wrong type becomes "" or false, so "true" as a
// string prints false. Even the non-object "text" prints as a fully defaulted entry, so the four
// elements give four outputs.
TEST(ListProjectVcsProcessors, ReadsEveryProcessorLeniently) {
  struct Case {
    const char* name;
    const char* settings;
    const char* expected;
  };
  const Case cases[] = {
      {"no plugins", R"({"id":"0-1"})", "[]"},
      {"not an object", "[1,2]", "[]"},
      {"plugins null", R"({"plugins":null})", "[]"},
      {"no vcs settings", R"({"plugins":{}})", "[]"},
      {"processors not an array", R"({"plugins":{"vcsIntegrationSettings":{"processors":{"path":"a"}}}})", "[]"},
      {"no processors", R"({"plugins":{"vcsIntegrationSettings":{"processors":[]}}})", "[]"},
      {"full, odd and non-object entries",
       R"({"plugins":{"vcsIntegrationSettings":{"processors":[
           {"$type":"GitHubProcessor","enabled":true,"path":"org/repo","server":{"url":"https://gh.example"}},
           {"$type":3,"enabled":"true","path":null,"server":{"url":7}},
           {"enabled":false,"server":"https://x"},
           "text"]}}})",
       R"([
  {
    "$type": "GitHubProcessor",
    "enabled": true,
    "path": "org/repo",
    "serverUrl": "https://gh.example"
  },
  {
    "$type": "",
    "enabled": false,
    "path": "",
    "serverUrl": ""
  },
  {
    "$type": "",
    "enabled": false,
    "path": "",
    "serverUrl": ""
  },
  {
    "$type": "",
    "enabled": false,
    "path": "",
    "serverUrl": ""
  }
])"},
  };
  // Every case sends the project-list request and then the settings request, in that order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolHarness h;
    serve_projects(h);
    h.tracker.on("GET", kVcsTarget, FakeAnswer::json(c.settings));
    auto text = h.call_text("list_project_vcs_processors", R"({"short_name":"PROJ"})");
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, c.expected);
    const std::vector<std::string> expected_requests = {"GET " + std::string(kProjectsTarget), "GET " + kVcsTarget};
    EXPECT_EQ(h.request_lines(), expected_requests);
  }
}

// An empty short name is not found after the project list alone. A 404 becomes the HTTP error.
// Text that is not JSON still fails decoding, because the leniency covers only the shape of valid
// JSON.
TEST(ListProjectVcsProcessors, Failures) {
  {
    ToolHarness h;
    serve_projects(h);
    expect_error(h.call_text("list_project_vcs_processors", R"({"short_name":""})"), kInternal,
                 "project '' not found");
    EXPECT_EQ(h.tracker.requests().size(), 1u);
  }
  {
    ToolHarness h;
    serve_projects(h);
    h.tracker.on("GET", kVcsTarget, FakeAnswer::text(404, "missing"));
    expect_error(h.call_text("list_project_vcs_processors", R"({"short_name":"PROJ"})"), kInternal,
                 "HTTP 404 from " + h.url(kVcsTarget) + ": missing");
  }
  {
    ToolHarness h;
    serve_projects(h);
    h.tracker.on("GET", kVcsTarget, FakeAnswer::json("{not json"));
    auto result = h.call_text("list_project_vcs_processors", R"({"short_name":"PROJ"})");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message.rfind("decode response from " + h.url(kVcsTarget) + ": ", 0), 0u)
        << result.error().message;
  }
}

}  // namespace
}  // namespace quorlan_test
