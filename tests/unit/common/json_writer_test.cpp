// The writers: pretty layout, escapes, number forms, and record member order.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace json = quorlan_mcp::json;

namespace {

// Empty arrays and objects stay on one line as [] and {}, each nesting level indents two more
// spaces, and every colon is followed by one space.
TEST(JsonWriter, PrettyLayout) {
  auto v = json::parse(R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_pretty(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\"\n"
            "}");
  EXPECT_EQ(json::to_pretty(json::Value::array()), "[]");
}

TEST(JsonWriter, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  json::append_quoted(out, "q\"b\\ \b\t\n\f\r \x01\x1f\x7f / é \xF0\x9F\x98\x80");
  EXPECT_EQ(out, "\"q\\\"b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f\x7f / é \xF0\x9F\x98\x80\"");
}

// The counted length is the written one, and appending writes what to_compact writes.
TEST(JsonWriter, CompactSizeIsTheWrittenLength) {
  const char* texts[] = {
      "null", "true", "false", "0", "-12", "18446744073709551615", "1.5e-7", "5.0", "\"\"", "[]", "{}",
      R"("q\"b\\ \b\t\n\f\r \u0001\u001f é")",
      R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"{\n  \"a\": 1\n}"}],"isError":false}})",
      R"([1,[2,[3,{}]],{"k":[null,true,-0.0]}])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    const std::string compact = json::to_compact(*value);
    EXPECT_EQ(json::compact_size(*value), compact.size());
    // The prefix must survive, so append_compact adds to the end of the buffer instead of
    // replacing it.
    std::string appended = "data: ";
    json::append_compact(appended, *value);
    EXPECT_EQ(appended, "data: " + compact);
    // A bound equal to the exact length is not "over", so the test is strictly greater-than.
    EXPECT_FALSE(json::compact_size_over(*value, compact.size()));
  }
}

// The bound looks no further than it must, and never says "over" for a shorter form.
TEST(JsonWriter, CompactSizeOverABound) {
  json::Value large = json::Value::object();
  large["text"] = std::string(100000, 'a');
  // The 100000-byte string alone passes 65536, so the answer can come before the whole value is
  // measured.
  EXPECT_TRUE(json::compact_size_over(large, 65536));
  EXPECT_FALSE(json::compact_size_over(large, 100010));

  json::Value many = json::Value::array();
  for (int i = 0; i < 70000; ++i) many.push_back(i);
  // Each element plus its comma takes at least two bytes, so 70000 elements pass 140000 bytes.
  EXPECT_TRUE(json::compact_size_over(many, 65536));
  // [1,2,3] is exactly 7 bytes, so a bound of 7 is not passed.
  EXPECT_FALSE(json::compact_size_over(json::Value::array({1, 2, 3}), 7));
}

// Long texts are looked at eight bytes at a time: every byte that needs an escape is
// found wherever it falls in its word, and bytes from 0x80 on never are.
TEST(JsonWriter, EscapesAnywhereInALongText) {
  // Reference output built by quoting each byte on its own and stripping the outer quotes, so the
  // word-at-a-time path is checked against the single-byte path.
  const auto one_by_one = [](const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
      std::string one;
      json::append_quoted(one, std::string(1, c));
      out += one.substr(1, one.size() - 2);
    }
    return out + "\"";
  };
  for (const char c : {'"', '\\', '\n', '\x01', '\x1f', '\0'}) {
    // A 24-byte text spans three eight-byte words; moving the byte from offset 0 to 19 puts it at
    // every place in the first two words and in part of the third.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text(24, 'a');
      text[at] = c;
      // A 0xff and a space land at other offsets, wrapping past the end, e.g. at 16 they go to 1
      // and 5; neither may be escaped, and 0x20 is the lowest byte left as is.
      text[(at + 9) % 24] = '\xff';
      text[(at + 13) % 24] = '\x20';
      SCOPED_TRACE(testing::Message() << "byte " << int(c) << " at " << at);
      std::string quoted;
      json::append_quoted(quoted, text);
      EXPECT_EQ(quoted, one_by_one(text));
      // compact_size has to count each escape as the writer emits it.
      EXPECT_EQ(json::compact_size(json::Value(text)), quoted.size());
    }
  }
}

TEST(JsonWriter, FloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {5.0, "5.0"},       {0.1, "0.1"},       {-2.5, "-2.5"},         {1e20, "1e20"},
      {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {123.456, "123.456"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {0.0, "0.0"},       {-0.0, "-0.0"},         {1.7976931348623157e308, "1.7976931348623157e308"}};
  // Whole values keep ".0" up to 1e15 and switch to exponent form at 1e16, exponents carry no "+"
  // or zero padding, 0.0001 stays plain while 1.5e-7 does not, and -0.0 keeps its sign.
  for (const auto& [value, text] : cases) EXPECT_EQ(json::format_float(value), text);
}

struct Inner {
  std::string name;
  static constexpr std::string_view json_name = "Inner";
  static constexpr auto json_members = std::tuple{json::member("name", &Inner::name)};
};

struct Outer {
  std::string id;
  std::optional<std::string> omitted;
  std::optional<std::int64_t> nulled;
  std::vector<Inner> list;
  std::vector<Inner> empty_kept;
  // Set to true by default so the never_written rule is what keeps it out of the output.
  bool hidden = true;
  static constexpr std::string_view json_name = "Outer";
  static constexpr auto json_members = std::tuple{
      json::member("id", &Outer::id),
      json::member("omitted", &Outer::omitted, json::omit_if_empty),
      json::member("nulled", &Outer::nulled, json::null_if_absent),
      json::member("list", &Outer::list, json::omit_if_empty),
      json::member("emptyKept", &Outer::empty_kept),
      json::member("hidden", &Outer::hidden, json::never_written),
  };
};

TEST(JsonWriter, RecordsFollowTheirWriteRules) {
  Outer o;
  o.id = "1";
  // With only id set, the empty optional and the empty list under omit_if_empty are dropped,
  // nulled is written as null, emptyKept as [], and hidden not at all, all in declaration order.
  EXPECT_EQ(json::to_compact(json::to_value(o)), R"({"id":"1","nulled":null,"emptyKept":[]})");
  o.omitted = "x";
  o.nulled = 7;
  o.list = {Inner{"n"}};
  EXPECT_EQ(json::to_compact(json::to_value(o)),
            R"({"id":"1","omitted":"x","nulled":7,"list":[{"name":"n"}],"emptyKept":[]})");
}

}  // namespace
