// A large text put into a value, a call result or a tool's parameters stays where it
// was: members that follow it, the growth of the objects around it and the reading of
// the parameters move it, never copy it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string_view>
#include <string>

#include "common/json/object_builder.hpp"
#include "server/call_params.hpp"
#include "server/tool_route.hpp"
#include "tools/issues_args.hpp"

namespace quorlan_mcp::server {
namespace {

// Larger than any small-string buffer, small enough to be cheap.
const std::size_t kLarge = 1 << 20;

// Where each case left the text it was given.
using Place = std::function<std::string_view(std::string text, json::Value& kept)>;
// What the tool's arguments keep of the text.
std::optional<json::Text> kept_text;

// Members after the large one: enough for the members' vector to grow several times.
void add_members_after(json::Value& object) {
  object["filename"] = "notes.txt";
  for (int i = 0; i < 40; ++i) object["member" + std::to_string(i)] = i;
}

json::Value call_params(std::string content) {
  json::Value arguments = json::Value::object();
  arguments["issue_id"] = "PRJ-1";
  arguments["content"] = std::move(content);
  add_members_after(arguments);
  json::Value params = json::Value::object();
  params["name"] = "add_issue_attachment";
  params["arguments"] = std::move(arguments);
  params["_meta"] = json::Value::object();
  return params;
}

TEST(LargeText, StaysWhereItWas) {
  const struct Case {
    const char* name;
    Place place;
  } cases[] = {
      {"the call result",
       [](std::string text, json::Value& kept) -> const std::string& {
         kept = call_tool_result(std::move(text));
         return kept["content"][0]["text"].get_ref<const std::string&>();
       }},
      {"an object member followed by others",
       [](std::string text, json::Value& kept) -> const std::string& {
         kept = json::Value::object();
         kept["content"] = std::move(text);
         add_members_after(kept);
         return kept["content"].get_ref<const std::string&>();
       }},
      {"a built object's member followed by others",
       [](std::string text, json::Value& kept) -> const std::string& {
         json::ObjectBuilder builder(kept);
         builder.add("content", std::move(text));
         builder.add("filename", "notes.txt");
         for (int i = 0; i < 40; ++i) builder.add("member" + std::to_string(i), i);
         return kept["content"].get_ref<const std::string&>();
       }},
      {"the tool call's parameters",
       [](std::string text, json::Value& kept) -> const std::string& {
         auto read = read_call_params(call_params(std::move(text)));
         EXPECT_TRUE(read);
         kept = std::move(*read->arguments);
         return kept["content"].get_ref<const std::string&>();
       }},
      {"the tool's arguments",
       [](std::string text, json::Value&) -> std::string_view {
         auto read = read_call_params(call_params(std::move(text)));
         EXPECT_TRUE(read);
         auto args = from_arguments<tools::issues::AddAttachmentArgs>(std::move(read->arguments));
         EXPECT_TRUE(args && args->content && args->filename == "notes.txt");
         // The argument may share its bytes: it is kept for the check.
         kept_text = std::move(*args->content);
         return kept_text->view();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text(kLarge, 'x');
    const char* const where = text.data();
    json::Value kept;
    const std::string_view placed = c.place(std::move(text), kept);
    EXPECT_EQ(placed.size(), kLarge);
    EXPECT_TRUE(placed.data() == where) << "the text was copied";
  }
}

}  // namespace
}  // namespace quorlan_mcp::server
