// list_link_types through tools/call.
#include <gtest/gtest.h>

#include <string>

#include "fakes/tool_harness.hpp"
#include "tool_expect.hpp"

namespace quorlan_test {
namespace {

// The only request list_link_types sends; no issue or project lookup comes first.
const std::string kTarget = "/api/issueLinkTypes?fields=name,localizedName,sourceToTarget,targetToSource,directed";

// A null or missing name prints "". localizedName, sourceToTarget and targetToSource appear only
// when they hold a string, so the null localizedName is dropped but the empty sourceToTarget is
// kept. A null or missing directed prints false, and unlisted members such as id are dropped.
TEST(ListLinkTypes, PrintsOptionalVerbsOnlyWhenGiven) {
  ToolHarness h;
  h.tracker.on("GET", kTarget, FakeAnswer::json(R"([
    {"name":"Depend","localizedName":null,"sourceToTarget":"is required for","targetToSource":"depends on",
     "directed":true,"id":"41-1"},
    {"localizedName":"Verwandt","sourceToTarget":"","directed":null},
    {"name":null}
  ])"));
  // Members the tool does not take are ignored.
  auto text = h.call_text("list_link_types", R"({"unexpected":1})");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, R"([
  {
    "name": "Depend",
    "sourceToTarget": "is required for",
    "targetToSource": "depends on",
    "directed": true
  },
  {
    "name": "",
    "localizedName": "Verwandt",
    "sourceToTarget": "",
    "directed": false
  },
  {
    "name": "",
    "directed": false
  }
])");
  EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET " + kTarget});
}

// Three fresh harnesses cover three cases: an empty array prints "[]", a 401 becomes the HTTP
// error, and a name of the wrong type (5) fails decoding with a "decode response from <url>: "
// prefix.
TEST(ListLinkTypes, EmptyListAndFailures) {
  {
    ToolHarness h;
    h.tracker.on("GET", kTarget, FakeAnswer::json("[]"));
    EXPECT_EQ(h.call_text("list_link_types"), "[]");
  }
  {
    ToolHarness h;
    h.tracker.on("GET", kTarget, FakeAnswer::text(401, "unauthorized"));
    expect_error(h.call_text("list_link_types"), kInternal, "HTTP 401 from " + h.url(kTarget) + ": unauthorized");
  }
  {
    ToolHarness h;
    h.tracker.on("GET", kTarget, FakeAnswer::json(R"([{"name":5}])"));
    auto result = h.call_text("list_link_types");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, kInternal);
    EXPECT_EQ(result.error().message.rfind("decode response from " + h.url(kTarget) + ": ", 0), 0u)
        << result.error().message;
  }
}

}  // namespace
}  // namespace quorlan_test
