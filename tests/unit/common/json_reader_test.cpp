// The lenient reader: exact messages and positions, for text and parsed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace json = quorlan_mcp::json;

namespace {

// Record with two required strings, a bool that keeps false when absent, and an optional start.
// Its json_name is what "expected struct" messages quote.
struct Sprint {
  std::string id;
  std::string name;
  bool is_current = false;
  std::optional<std::int64_t> start;
  static constexpr std::string_view json_name = "Sprint";
  // Member order here also sets the positional order when the record comes as an array:
  // ["S1","One"] fills id, then name.
  static constexpr auto json_members = std::tuple{
      json::member("id", &Sprint::id, json::required),
      json::member("name", &Sprint::name, json::required),
      json::member("isCurrent", &Sprint::is_current),
      json::member("start", &Sprint::start, json::null_if_absent),
  };
};

// Covers the member options the tests rely on: idReadable is required, and a null summary reads as
// its default. The value member holds any JSON as read. Five members make a positional array of at
// most 5 elements.
struct Issue {
  std::string id_readable;
  std::string summary;
  std::optional<std::int64_t> resolved;
  json::Value value;
  std::vector<Sprint> sprints;
  static constexpr std::string_view json_name = "Issue";
  static constexpr auto json_members = std::tuple{
      json::member("idReadable", &Issue::id_readable, json::required),
      json::member("summary", &Issue::summary, json::null_as_default),
      json::member("resolved", &Issue::resolved, json::omit_if_empty),
      json::member("value", &Issue::value),
      json::member("sprints", &Issue::sprints, json::omit_if_empty),
  };
};

// Record read from an already-parsed Value, as tool arguments are, so its errors carry no line or
// column.
struct Args {
  std::string issue_id;
  std::uint32_t minutes = 0;
  std::optional<std::uint32_t> top;
  static constexpr std::string_view json_name = "Args";
  static constexpr auto json_members = std::tuple{
      json::member("issue_id", &Args::issue_id, json::required),
      json::member("minutes", &Args::minutes, json::required),
      json::member("top", &Args::top),
  };
};

// Collapses the result to one string so each table row compares a single value: "ok" on success,
// else the message with its position.
std::string text_error_issue(std::string_view body) {
  auto r = json::from_text<Issue>(body);
  return r ? "ok" : r.error().to_string();
}

struct BodyCase {
  std::string name;
  std::string body;
  std::string message;
};

class IssueBodyErrors : public testing::TestWithParam<BodyCase> {};

TEST_P(IssueBodyErrors, GiveTheReaderMessageWithPosition) {
  EXPECT_EQ(text_error_issue(GetParam().body), GetParam().message) << GetParam().body;
}

// Columns are 1-based and point at the last character consumed when the fault is found. In
// {"idReadable":5} the 5 sits at column 15. Text with nothing in it reports column 0. Test names
// come from each row's name field.
INSTANTIATE_TEST_SUITE_P(
    Table, IssueBodyErrors,
    testing::Values(
        BodyCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        BodyCase{"OnlyWhiteSpace", "   \n  ", "EOF while parsing a value at line 2 column 2"},
        BodyCase{"TrailingCharacters", R"({"idReadable":"A-1"} x)", "trailing characters at line 1 column 22"},
        BodyCase{"MissingField", "{}", "missing field `idReadable` at line 1 column 2"},
        BodyCase{"MissingFieldOnLaterLine", "{\n  \"summary\": \"s\"\n}",
                 "missing field `idReadable` at line 3 column 1"},
        BodyCase{"DuplicateField", R"({"idReadable":"A","idReadable":"B"})",
                 "duplicate field `idReadable` at line 1 column 30"},
        BodyCase{"IntegerForString", R"({"idReadable":5})",
                 "invalid type: integer `5`, expected a string at line 1 column 15"},
        BodyCase{"NullForString", R"({"idReadable":null})",
                 "invalid type: null, expected a string at line 1 column 18"},
        BodyCase{"IntegerForSummary", R"({"idReadable":"A","summary":7})",
                 "invalid type: integer `7`, expected a string at line 1 column 29"},
        BodyCase{"FloatForI64", R"({"idReadable":"A","resolved":1.5})",
                 "invalid type: floating point `1.5`, expected i64 at line 1 column 32"},
        BodyCase{"I64Overflow", R"({"idReadable":"A","resolved":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 48"},
        BodyCase{"StringForI64", R"({"idReadable":"A","resolved":"x"})",
                 "invalid type: string \"x\", expected i64 at line 1 column 32"},
        BodyCase{"NullForSequence", R"({"idReadable":"A","sprints":null})",
                 "invalid type: null, expected a sequence at line 1 column 32"},
        BodyCase{"MapForSequence", R"({"idReadable":"A","sprints":{}})",
                 "invalid type: map, expected a sequence at line 1 column 28"},
        BodyCase{"NullForBoolean", R"({"idReadable":"A","sprints":[{"id":"1","name":"n","isCurrent":null}]})",
                 "invalid type: null, expected a boolean at line 1 column 66"},
        BodyCase{"MissingNestedField", R"({"idReadable":"A","sprints":[{"id":"1"}]})",
                 "missing field `name` at line 1 column 39"},
        BodyCase{"StringForStruct", R"("A-1")",
                 "invalid type: string \"A-1\", expected struct Issue at line 1 column 5"},
        BodyCase{"EmptyArray", "[]", "invalid length 0, expected struct Issue with 5 elements at line 1 column 2"},
        BodyCase{"LongArray", R"(["A","s",null,1,[],"extra"])", "trailing characters at line 1 column 20"},
        BodyCase{"TrailingComma", R"({"idReadable":"A",})", "trailing comma at line 1 column 19"},
        BodyCase{"MissingColon", R"({"idReadable" "A"})", "expected `:` at line 1 column 15"},
        BodyCase{"UnterminatedString", R"({"idReadable":"A)", "EOF while parsing a string at line 1 column 16"},
        BodyCase{"ControlCharacter", "{\"idReadable\":\"a\x01\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
        BodyCase{"InvalidEscape", R"({"idReadable":"\q"})", "invalid escape at line 1 column 17"},
        BodyCase{"BadLiteral", R"({"idReadable":tru})", "expected ident at line 1 column 18"},
        BodyCase{"LeadingZero", R"({"idReadable":01})", "invalid number at line 1 column 16"},
        BodyCase{"MissingComma", R"({"x":[1,2 3]})", "expected `,` or `]` at line 1 column 11"},
        BodyCase{"MissingColonInNested", R"({"x":{"a" 1}})", "expected `:` at line 1 column 11"},
        BodyCase{"InvalidUtf8", "{\"idReadable\":\"\xff\"}", "invalid unicode code point at line 1 column 17"},
        BodyCase{"NonStringKey", R"({5:1})", "key must be a string at line 1 column 2"}),
    [](const testing::TestParamInfo<BodyCase>& param_info) { return param_info.param.name; });

// Unknown keys are skipped however deep they nest, $type included, a null summary becomes empty,
// and an absent isCurrent keeps false.
TEST(JsonReader, ReadsUnknownKeysDefaultsAndPositionalArrays) {
  auto issue = json::from_text<Issue>(
      R"({"$type":"Issue","idReadable":"A-1","summary":null,"x":{"deep":[1,{"y":null}]},)"
      R"("value":{"presentation":"p","name":"n"},"sprints":[["S1","One"]]})");
  ASSERT_TRUE(issue) << issue.error().to_string();
  EXPECT_EQ(issue->id_readable, "A-1");
  EXPECT_EQ(issue->summary, "");
  EXPECT_FALSE(issue->resolved);
  // The value member keeps the object as written, member order included.
  EXPECT_EQ(json::to_compact(issue->value), R"({"presentation":"p","name":"n"})");
  ASSERT_EQ(issue->sprints.size(), 1u);
  EXPECT_EQ(issue->sprints[0].name, "One");
  EXPECT_FALSE(issue->sprints[0].is_current);

  // A one-element array fills only idReadable; the other members keep their defaults, so value
  // stays null.
  auto positional = json::from_text<Issue>(R"(["A-2"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->id_readable, "A-2");
  EXPECT_TRUE(positional->value.is_null());
}

// 127 nested arrays parse, but the 128th opening bracket is refused, and reported at its own
// column, 128.
TEST(JsonReader, RecursionLimitIs127Levels) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  auto too_deep = json::parse(nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// The limit counts containers and scalars, not keys. {"a":1,"b":[true,null]} holds the object, 1,
// the array, true and null: five values. With a limit of 4 it fails at column 18, where null, the
// fifth value, starts.
TEST(JsonReader, ValueLimitCountsEveryScalarAndContainer) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::optional<std::string> error;  // nullopt: parsed
  };
  const std::vector<Case> cases = {
      {"0", 1, std::nullopt},
      {"[]", 1, std::nullopt},
      {"[0]", 1, "more than 1 values at line 1 column 2"},
      {R"({"a":1,"b":[true,null]})", 5, std::nullopt},  // keys do not count
      {R"({"a":1,"b":[true,null]})", 4, "more than 4 values at line 1 column 18"},
      {R"({"a":{"b":{"c":"d"}}})", 4, std::nullopt},
      {R"({"a":{"b":{"c":"d"}}})", 3, "more than 3 values at line 1 column 16"},
      // The text is refused where the count runs out: what follows is never read.
      {"[0,0,0,not json", 3, "more than 3 values at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " limit " + std::to_string(c.limit));
    auto parsed = json::parse(c.text, c.limit);
    if (!c.error) {
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      // Under the limit the result must equal an unlimited parse, so the limit only refuses text
      // and never alters a value.
      EXPECT_EQ(*parsed, *json::parse(c.text));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().to_string(), *c.error);
    }
  }
}

// The duplicate b keeps its first position but takes the last value, 1e3. That value was read as a
// float, so it is written back as 1000.0. 5 stays unsigned, -3 signed, and the largest u64
// survives exactly.
TEST(JsonReader, ParseKeepsNumberFormsOrderAndLastDuplicate) {
  auto v = json::parse(R"({"b":5.0,"a":5,"n":-3,"b":1e3,"big":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_compact(*v), R"({"b":1000.0,"a":5,"n":-3,"big":18446744073709551615})");
  EXPECT_TRUE((*v)["a"].is_number_unsigned());
  EXPECT_TRUE((*v)["n"].is_number_integer());
}

// A number too large for a double is refused; one too small reads as zero of its
// sign. Which of the two is judged by the value, whatever the exponent's sign says.
TEST(JsonReader, NumbersOutOfRangeAreJudgedByTheirValue) {
  const auto zeros = [](std::size_t n) { return std::string(n, '0'); };
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiniest = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::string text;
    std::optional<double> value;  // nullopt: refused
  };
  // Mantissa and exponent are combined before judging. "1" with 400 zeros and e-100 is 1e300, in
  // range. With e-91 it is 1e309, past the maximum. Likewise 1e-100 written as a fraction becomes
  // 1e300 with e400 and is refused with e409.
  const std::vector<Case> cases = {
      // The exponent's sign disagrees with the value's magnitude.
      {"1" + zeros(1279) + "e-500", std::nullopt},
      {"-1" + zeros(400) + "e-1", std::nullopt},
      {"1" + zeros(400) + "e-100", 1e300},
      {"1" + zeros(400) + "e-91", std::nullopt},
      {"1" + zeros(400) + "e-400", 1.0},
      {"0." + zeros(400) + "1", 0.0},
      {"-0." + zeros(400) + "1", -0.0},
      {"0." + zeros(400) + "1e+5", 0.0},
      {"0." + zeros(400) + "1e0", 0.0},
      {"0." + zeros(400) + "1e400", 0.1},
      {"0." + zeros(99) + "1e400", 1e300},
      {"0." + zeros(99) + "1e409", std::nullopt},
      {"0.0001e309", 1e305},
      {"123.456e-1000000000000000000000", 0.0},
      {"0.5e99999999999999999999999999", std::nullopt},
      // Plain values near the ends of the range.
      {"1.7976931348623157e308", kMax},
      {"-1.7976931348623157e308", -kMax},
      {"1E+308", 1e308},
      {"1.8e308", std::nullopt},
      {"-1.8e308", std::nullopt},
      {"1e99999999999999999999", std::nullopt},
      {"4.9e-324", kTiniest},
      {"2e-324", 0.0},
      {"-2e-324", -0.0},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-401", 0.0},
      {"1e-99999999999999999999", 0.0},
      {"0e999999999999", 0.0},
      {"-0e999999999999", -0.0},
  };
  for (const auto& c : cases) {
    // Long texts are cut to their first and last 20 characters so the trace stays readable.
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 20) + "..." + c.text.substr(c.text.size() - 20) : c.text);
    const auto parsed = json::parse(c.text);
    if (!c.value) {
      // A refusal is reported at the number's last character, which for a lone number is the
      // text's length. An unexpected success is shown as what was read, so the mismatch is
      // visible.
      EXPECT_EQ(parsed ? "read " + json::to_compact(*parsed) : parsed.error().to_string(),
                "number out of range at line 1 column " + std::to_string(c.text.size()));
    } else if (!parsed || !parsed->is_number_float()) {
      ADD_FAILURE() << (parsed ? "read " + json::to_compact(*parsed) : parsed.error().to_string());
    } else {
      const double value = parsed->get<double>();
      EXPECT_EQ(value, *c.value);
      // The sign is checked apart from the value because -0.0 and 0.0 compare equal.
      EXPECT_EQ(std::signbit(value), std::signbit(*c.value));
    }
  }

  // Inside a document, the error points past the number.
  const auto nested = json::parse("{\"a\": [0.5,\n 1" + zeros(400) + "e-1]}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string(), "number out of range at line 2 column 405");
}

// Large objects are indexed while they are read; the result must match member-by-member
// insertion: first place of a key kept, last value taken, nested objects alike.
TEST(JsonReader, LargeObjectsKeepOrderAndRepeatedKeyRule) {
  // Sizes on both sides of 16, plus a large one. The expected object is built by plain insertion,
  // which the reader's result must match.
  for (const std::size_t keys : {3u, 16u, 17u, 5000u}) {
    std::string text = "{";
    json::Value expected = json::Value::object();
    for (std::size_t i = 0; i < keys; ++i) {
      // Every fifth member repeats a key seen earlier, some of them inside the first 16.
      const std::size_t id = i % 5 == 4 ? (i * 7) % (i + 1) : i;
      const std::string key = "k" + std::to_string(id);
      if (i) text += ',';
      // Every eleventh member is an object repeating x, so its nested object must also keep the
      // last value, 0.
      text += '"' + key + "\":" + (i % 11 == 0 ? "{\"x\":" + std::to_string(i) + ",\"x\":0}" : std::to_string(i));
      expected[key] = i % 11 == 0 ? json::Value{{"x", 0}} : json::Value(i);
    }
    text += "}";
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(json::to_compact(*parsed), json::to_compact(expected)) << keys << " keys";
  }
}

struct ArgCase {
  std::string name;
  std::string arguments;
  std::string message;
};

class ArgumentErrors : public testing::TestWithParam<ArgCase> {};

// Errors from from_value on a parsed Value give only the message, with no line and column.
TEST_P(ArgumentErrors, CarryNoPosition) {
  auto value = json::parse(GetParam().arguments);
  ASSERT_TRUE(value);
  auto r = json::from_value<Args>(*value);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), GetParam().message);
}

// Keys match case-sensitively. A type fault met while reading is reported before any missing
// required member: StringForU32 lacks issue_id yet names the string. Strings are re-escaped when
// quoted in a message. An array longer than the record's 3 members is refused by its length.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    testing::Values(ArgCase{"Empty", "{}", "missing field `issue_id`"},
                    ArgCase{"KeyCaseMatters", R"({"Issue_id":"x","minutes":1})", "missing field `issue_id`"},
                    ArgCase{"MissingMinutes", R"({"issue_id":"x"})", "missing field `minutes`"},
                    ArgCase{"StringForU32", R"({"minutes":"5"})", "invalid type: string \"5\", expected u32"},
                    ArgCase{"IntegerForString", R"({"issue_id":123,"minutes":1})",
                            "invalid type: integer `123`, expected a string"},
                    ArgCase{"NullForString", R"({"issue_id":null,"minutes":1})",
                            "invalid type: null, expected a string"},
                    ArgCase{"SequenceForString", R"({"issue_id":[],"minutes":1})",
                            "invalid type: sequence, expected a string"},
                    ArgCase{"MapForString", R"({"issue_id":{},"minutes":1})", "invalid type: map, expected a string"},
                    ArgCase{"NullForU32", R"({"issue_id":"x","minutes":null})", "invalid type: null, expected u32"},
                    ArgCase{"U32Overflow", R"({"issue_id":"x","minutes":1,"top":4294967296})",
                            "invalid value: integer `4294967296`, expected u32"},
                    ArgCase{"NegativeForU32", R"({"issue_id":"x","minutes":1,"top":-1})",
                            "invalid value: integer `-1`, expected u32"},
                    ArgCase{"FloatForU32", R"({"issue_id":"x","minutes":1,"top":10.0})",
                            "invalid type: floating point `10.0`, expected u32"},
                    ArgCase{"BooleanForU32", R"({"issue_id":"x","minutes":1,"top":true})",
                            "invalid type: boolean `true`, expected u32"},
                    ArgCase{"FloatAfterEscapes", R"({"issue_id":"a\"b\n","minutes":1.5})",
                            "invalid type: floating point `1.5`, expected u32"},
                    ArgCase{"EscapedStringInMessage", R"({"minutes":1,"issue_id":"a","top":"a\"b\n"})",
                            "invalid type: string \"a\\\"b\\n\", expected u32"},
                    ArgCase{"EmptyArray", R"([])", "invalid length 0, expected struct Args with 3 elements"},
                    ArgCase{"LongArray", R"(["a",1,2,3])", "invalid length 4, expected fewer elements in array"}),
    [](const testing::TestParamInfo<ArgCase>& param_info) { return param_info.param.name; });

// A null optional reads as absent. An empty string and zero satisfy required members, and unknown
// keys are ignored.
TEST(JsonReader, OptionalArgumentNullIsAbsent) {
  auto r = json::from_value<Args>(*json::parse(R"({"issue_id":"","minutes":0,"top":null,"other":[1]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->issue_id, "");
  EXPECT_FALSE(r->top);
}

}  // namespace

namespace {

// path names where reading stopped. data is true when the text was JSON of the wrong shape, false
// when it was not JSON at all.
struct PathCase {
  std::string body;
  std::string path;
  bool data;
};

// Where the reader stopped, and whether the text was JSON of the wrong shape or no JSON.
TEST(JsonReader, ErrorsCarryTheirPathAndCategory) {
  // A syntax fault inside a member read as a Value still names its inner path, value.a. A missing
  // or duplicate top-level field, trailing text and empty input give an empty path. Positional
  // elements are named by index, as [2].
  const PathCase cases[] = {
      {R"({"idReadable":5})", "idReadable", true},
      {R"({"idReadable":"A","sprints":[{"id":"1","name":"n","isCurrent":null}]})", "sprints[0].isCurrent", true},
      {R"({"idReadable":"A","sprints":[{"id":"1","name":"n"},{"id":"2"}]})", "sprints[1]", true},
      {R"({"idReadable":"A","value":{"a":[1,2 3]}})", "value.a", false},
      {R"({"idReadable":"A","x":{"deep":[1,}})", "x", false},  // skipped values are not walked into
      {R"({})", "", true},
      {R"({"idReadable":"A","idReadable":"B"})", "", true},
      {R"(["A","s","r"])", "[2]", true},
      {R"({"idReadable":"A"} x)", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Issue>(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().path, c.path) << c.body;
    EXPECT_EQ(r.error().data, c.data) << c.body;
  }
  auto r = json::from_text<Issue>(R"({"idReadable":"A","sprints":{}})");
  // to_string_with_path puts the path and a colon before the positioned message.
  EXPECT_EQ(r.error().to_string_with_path(), "sprints: invalid type: map, expected a sequence at line 1 column 28");
}

}  // namespace
