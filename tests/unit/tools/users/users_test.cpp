// User tools through tools/call against the fake tracker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_support.hpp"

namespace {

using namespace tools_test;

// Projection for every user request. Members outside it, such as avatarUrl, are ignored when the
// tracker sends them.
const std::string kFields = "?fields=id,login,fullName,email,banned";

// Expected printing: a null or missing email becomes "", and quotes and non-ASCII text survive.
const std::string kAnnPrinted = R"({
  "id": "1-1",
  "login": "ann",
  "fullName": "Ann \"A\" Örn",
  "email": "",
  "banned": true
})";

// The second on() for the same path serves the second call. An empty object prints all five
// members as defaults, with banned false. Both calls hit /api/users/me.
TEST(GetCurrentUser, PrintsFiveMembersWithEmptyDefaults) {
  ToolHarness h;
  h.tracker.on("GET", "/api/users/me" + kFields,
               FakeAnswer::json(R"({"$type":"Me","id":"1-1","login":"ann","fullName":"Ann \"A\" Örn",
                                    "email":null,"banned":true,"avatarUrl":"x"})"));
  EXPECT_EQ(outcome(h.call_text("get_current_user")), kAnnPrinted);

  h.tracker.on("GET", "/api/users/me" + kFields, FakeAnswer::json("{}"));
  EXPECT_EQ(outcome(h.call_text("get_current_user")),
            "{\n  \"id\": \"\",\n  \"login\": \"\",\n  \"fullName\": \"\",\n  \"email\": \"\",\n  \"banned\": false\n}");
  EXPECT_EQ(h.request_lines(), (std::vector<std::string>(2, "GET /api/users/me" + kFields)));
}

TEST(GetCurrentUser, UnauthorizedTokenIsReported) {
  ToolHarness h;
  h.tracker.on("GET", "/api/users/me" + kFields, FakeAnswer::text(401, "Unauthorized"));
  EXPECT_EQ(outcome(h.call_text("get_current_user")),
            internal_error("HTTP 401 from " + h.url("/api/users/me" + kFields) + ": Unauthorized"));
}

// $top defaults to 100 when absent or null and always comes before query. An empty query is
// omitted but " " is sent, and "@", "+" and UTF-8 are percent-encoded.
TEST(ListUsers, PageSizeAndQueryInTheRequest) {
  struct Case {
    std::string args;
    std::string suffix;  // after the fields parameter
  };
  const Case cases[] = {
      {R"({})", "&$top=100"},
      {R"({"top":5})", "&$top=5"},
      {R"({"top":0})", "&$top=0"},
      {R"({"top":null,"query":null})", "&$top=100"},
      {R"({"query":""})", "&$top=100"},
      {R"({"query":" "})", "&$top=100&query=%20"},
      {R"({"query":"john doe","top":7})", "&$top=7&query=john%20doe"},
      {R"({"query":"a@b.c+ü"})", "&$top=100&query=a%40b.c%2B%C3%BC"},
  };
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.set_default(FakeAnswer::json("[]"));
    EXPECT_EQ(outcome(h.call_text("list_users", c.args)), "[]") << c.args;
    EXPECT_EQ(h.request_lines(), std::vector<std::string>{"GET /api/users" + kFields + c.suffix}) << c.args;
  }
}

// Users print in reply order, not sorted, with missing members defaulted.
TEST(ListUsers, PrintsUsersInTrackerOrder) {
  ToolHarness h;
  h.tracker.on("GET", "/api/users" + kFields + "&$top=100",
               FakeAnswer::json(R"([{"login":"zed","banned":false},{"id":"1-1","login":"ann","email":"a@x"}])"));
  EXPECT_EQ(outcome(h.call_text("list_users")), R"([
  {
    "id": "",
    "login": "zed",
    "fullName": "",
    "email": "",
    "banned": false
  },
  {
    "id": "1-1",
    "login": "ann",
    "fullName": "",
    "email": "a@x",
    "banned": false
  }
])");
}

// A non-string login fails decoding, reported with the full URL.
TEST(ListUsers, UndecodableAnswerIsADecodeError) {
  ToolHarness h;
  const std::string path = "/api/users" + kFields + "&$top=100";
  h.tracker.on("GET", path, FakeAnswer::json(R"([{"login":7}])"));
  const std::string text = outcome(h.call_text("list_users"));
  EXPECT_TRUE(text.starts_with(internal_error("decode response from " + h.url(path) + ": "))) << text;
}

// The login is percent-encoded as a path segment. An empty login requests "/api/users/" plus the
// fields.
TEST(GetUser, EncodesTheLoginInThePath) {
  struct Case {
    std::string login;
    std::string segment;
  };
  const Case cases[] = {{"ann", "ann"}, {"ann@corp", "ann%40corp"}, {"ann b", "ann%20b"}, {"", ""}};
  for (const Case& c : cases) {
    ToolHarness h;
    h.tracker.on("GET", "/api/users/" + c.segment + kFields,
                 FakeAnswer::json(R"({"id":"1-1","login":"ann","fullName":"Ann \"A\" Örn","banned":true})"));
    const std::string args = quorlan_mcp::json::to_compact(quorlan_mcp::json::Value{{"login", c.login}});
    EXPECT_EQ(outcome(h.call_text("get_user", args)), kAnnPrinted) << c.login;
    EXPECT_EQ(h.request_lines().size(), 1u);
  }
}

TEST(GetUser, UnknownLoginIsTheTrackersError) {
  ToolHarness h;
  const std::string path = "/api/users/nobody" + kFields;
  h.tracker.on("GET", path, FakeAnswer::json(R"({"error":"Not Found"})", 404));
  EXPECT_EQ(outcome(h.call_text("get_user", R"({"login":"nobody"})")),
            internal_error("HTTP 404 from " + h.url(path) + R"(: {"error":"Not Found"})"));
}

}  // namespace
