// Shared strings: a text kept by its owner hands its long unescaped strings over as
// views; what they read and print, and every error, stay as a copy would give.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/json/record.hpp"

namespace json = quorlan_mcp::json;

namespace {

constexpr std::size_t kShareFrom = 8;

std::expected<json::Value, json::ReadError> parse_shared(const std::shared_ptr<const std::string>& text) {
  return json::parse(*text, SIZE_MAX, json::SharedSource{.owner = text, .min_bytes = kShareFrom});
}

bool inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The same value and the same printed form either way; strings of kShareFrom bytes
// or more without an escape are views into the text, others are copies.
TEST(SharedText, ReadsAndPrintsAsCopies) {
  const struct {
    const char* text;
    const char* shared_key;  // the member expected shared, if any
  } cases[] = {
      {R"({"a":"abcdefgh","b":"short"})", "a"},
      {R"({"a":"abcdefg\n","b":1})", nullptr},            // an escape: copied
      {R"({"a":"abcdefg","b":[true]})", nullptr},          // one byte short
      {R"({"a":["h\u00e9llo w\u00f6rld"],"b":"\u00e9\u00e9\u00e9\u00e9\u00e9"})", nullptr},
      {"{\"a\":\"h\xc3\xa9llo w\xc3\xb6rld\",\"b\":null}", "a"},  // UTF-8 as is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto text = std::make_shared<const std::string>(c.text);
    auto shared = parse_shared(text);
    auto copied = json::parse(*text);
    ASSERT_TRUE(shared && copied);
    EXPECT_EQ(json::to_compact(*shared), json::to_compact(*copied));
    EXPECT_EQ(json::to_pretty(*shared), json::to_pretty(*copied));
    EXPECT_EQ(json::compact_size(*shared), json::to_compact(*copied).size());
    for (const auto& [key, member] : shared->items()) {
      const bool expected = c.shared_key && key == c.shared_key;
      EXPECT_EQ(json::is_shared_text(member), expected) << key;
      if (expected) {
        EXPECT_TRUE(inside(*json::text_of(member), *text));
        EXPECT_EQ(*json::text_of(member), copied->at(key).get<std::string>());
      }
    }
    json::unshare(*shared);
    EXPECT_EQ(*shared, *copied);
  }
}

// A text that fails fails alike: message, line and column.
TEST(SharedText, ErrorsAsCopies) {
  const char* cases[] = {
      "{\"a\":\"abcdefghij",           // no closing quote
      "{\"a\":\"abcdefgh\xff\xfe\"}",  // not UTF-8
      "{\"a\":\"abcdefgh\x01\"}",      // a control character
      "{\"a\":\"abcdefghij\"",         // no closing brace
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    const auto text = std::make_shared<const std::string>(c);
    auto shared = parse_shared(text);
    auto copied = json::parse(*text);
    ASSERT_FALSE(shared);
    ASSERT_FALSE(copied);
    EXPECT_EQ(shared.error().to_string(), copied.error().to_string());
  }
}

struct Upload {
  json::Text content;
  std::string name;
  std::optional<std::uint32_t> size;
  static constexpr std::string_view json_name = "Upload";
  static constexpr auto json_members = std::tuple{
      json::member("content", &Upload::content, json::required),
      json::member("name", &Upload::name, json::required),
      json::member("size", &Upload::size),
  };
};

// A Text member takes the view (the value's owner goes on living with it); a string
// member gets a copy; a shared string in the wrong place is described as a string.
TEST(SharedText, RecordsShareOrCopy) {
  auto text = std::make_shared<const std::string>(R"({"content":"0123456789","name":"abcdefghij"})");
  const std::string_view source = *text;
  auto value = parse_shared(text);
  ASSERT_TRUE(value);
  text.reset();  // the value keeps the text
  auto upload = json::from_value<Upload>(std::move(*value));
  ASSERT_TRUE(upload) << upload.error().message;
  EXPECT_EQ(upload->content.view(), "0123456789");
  EXPECT_EQ(upload->content.view().data(), source.data() + 12);
  EXPECT_EQ(upload->name, "abcdefghij");

  const auto wrong = std::make_shared<const std::string>(R"({"content":"x","name":"n","size":"0123456789"})");
  auto read = json::from_value<Upload>(*parse_shared(wrong));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, R"(invalid type: string "0123456789", expected u32)");
  EXPECT_EQ(read.error().message, json::from_value<Upload>(*json::parse(*wrong)).error().message);
}

}  // namespace
