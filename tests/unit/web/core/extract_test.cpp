// Query, form and JSON extraction with the framework's rejections.
#include <gtest/gtest.h>

#include "web/http/extract.hpp"

namespace quorlan_mcp::web::http {
namespace {

// A form target with one field of each kind the extractor fills: a required integer refused when
// absent or repeated, an optional string, and a vector collecting every value of the key "tag"
// (not "tags").
struct DisableForm {
  std::int64_t user_id = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  static constexpr auto form_fields = std::tuple{form_field("user_id", &DisableForm::user_id),
                                                 form_field("note", &DisableForm::note),
                                                 form_field("tag", &DisableForm::tags)};
};

// A JSON target whose members are both tolerant: the first case shows unknown keys and a null
// "name" are accepted, and the "{}" cases show an absent "uris" is not refused.
struct Body {
  std::vector<std::string> uris;
  std::optional<std::string> name;
  static constexpr std::string_view json_name = "Body";
  static constexpr auto json_members = std::tuple{json::member("uris", &Body::uris), json::member("name", &Body::name)};
};

// Builds a POST to /x; the Content-Type header is added only when given, so std::nullopt tests a
// missing header, and a std::nullopt query means no query string at all rather than an empty one.
Request with(std::optional<std::string> content_type, std::string body, std::optional<std::string> query = {}) {
  Request r;
  r.method = "POST";
  r.path = "/x";
  if (content_type) r.headers.add("Content-Type", *content_type);
  r.body = std::move(body);
  r.query = std::move(query);
  return r;
}

TEST(UrlEncoded, DecodesPlusEscapesAndKeepsOrderAndRepeats) {
  // Traced: "+" becomes a space, "%41%2f" becomes "A/", the empty piece between "&&" yields no
  // pair, a bare "c" gets an empty value, the bad escape "%zz" is kept as written, an empty key is
  // kept, and the lone byte %FF is not valid UTF-8 so it becomes U+FFFD.
  const FormPairs pairs = parse_urlencoded("a=1+2&b=%41%2f&&c&a=x%zz&=v&d=%E2%82%AC&e=%FF");
  const FormPairs expected = {{"a", "1 2"}, {"b", "A/"}, {"c", ""},   {"a", "x%zz"},
                              {"", "v"},    {"d", "€"},  {"e", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
}

TEST(Extract, FormFieldsAndTheirRejections) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string text;  // empty: accepted
  };
  const std::string type = "application/x-www-form-urlencoded";
  // A charset parameter is accepted and unknown keys are ignored, while the Content-Type check
  // comes before any parsing; 9223372036854775808 is one past the largest int64.
  const std::vector<Case> cases = {
      {type, "user_id=42&note=a+b&other=1", 0, ""},
      {type + "; charset=utf-8", "user_id=-7", 0, ""},
      {std::nullopt, "user_id=1", 415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {"application/json", "user_id=1", 415,
       "Form requests must have `Content-Type: application/x-www-form-urlencoded`"},
      {type, "note=x", 422, "Failed to deserialize form body: missing field `user_id`"},
      {type, "user_id=1&user_id=2", 422, "Failed to deserialize form body: duplicate field `user_id`"},
      {type, "user_id=abc", 422, "Failed to deserialize form body: user_id: invalid digit found in string"},
      {type, "user_id=", 422, "Failed to deserialize form body: user_id: cannot parse integer from empty string"},
      {type, "user_id=9223372036854775808", 422,
       "Failed to deserialize form body: user_id: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto form = extract_form<DisableForm>(with(c.content_type, c.body));
    if (c.status == 0) {
      ASSERT_TRUE(form.has_value()) << form.error().body;
      continue;
    }
    ASSERT_FALSE(form.has_value());
    EXPECT_EQ(form.error().status, c.status);
    EXPECT_EQ(form.error().body, c.text);
    EXPECT_EQ(form.error().headers.get("content-type"), "text/plain; charset=utf-8");
  }
  // The smallest int64 parses, so the range check is not symmetric, and "note=" yields an engaged
  // optional holding an empty string.
  auto ok = extract_form<DisableForm>(with(type, "user_id=-9223372036854775808&note="));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user_id, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ok->note, "");  // present and empty is not absent
  EXPECT_TRUE(ok->tags.empty());
  // Repeats are gathered in request order even when other fields sit between them, and an empty
  // value is kept as an element.
  auto repeated = extract_form<DisableForm>(with(type, "tag=a&user_id=1&tag=&tag=b"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->tags, (std::vector<std::string>{"a", "", "b"}));
}

// The same faults that a form body answers with 422 answer 400 when they come from the query
// string, with their own message prefix.
TEST(Extract, QueryRejectionsAre400) {
  auto missing = extract_query<DisableForm>(with(std::nullopt, "", std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 400);
  EXPECT_EQ(missing.error().body, "Failed to deserialize query string: missing field `user_id`");

  auto twice = extract_query<DisableForm>(with(std::nullopt, "", "user_id=1&note=a&note=b"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().body, "Failed to deserialize query string: duplicate field `note`");

  // Query values are percent-decoded and fields may come in any order.
  auto ok = extract_query<DisableForm>(with(std::nullopt, "", "note=%2Fa&user_id=3"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->user_id, 3);
  EXPECT_EQ(ok->note, "/a");
}

TEST(Extract, JsonContentTypesAndBodyFaults) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string prefix;  // empty: accepted
  };
  const std::string json = "application/json";
  const std::string wrong_type = "Expected request with `Content-Type: application/json`";
  const std::string syntax = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  // Media types match without regard to case and accept a "+json" suffix, but not "text/json" or
  // "application/jsonx". Malformed or trailing text is 400; well-formed JSON of the wrong shape, a
  // top-level array included, is 422 with the path of the offending member.
  const std::vector<Case> cases = {
      {json, R"({"uris":["a"],"name":null,"extra":[1]})", 0, ""},
      {"application/json; charset=utf-8", "{}", 0, ""},
      {"Application/JSON", "{}", 0, ""},
      {"application/vnd.api+json", "{}", 0, ""},
      {std::nullopt, "{}", 415, wrong_type},
      {"text/json", "{}", 415, wrong_type},
      {"application/jsonx", "{}", 415, wrong_type},
      {"application/x-www-form-urlencoded", "{}", 415, wrong_type},
      {json, "", 400, syntax},
      {json, R"({"uris":)", 400, syntax},
      {json, R"({"uris":["a"]} x)", 400, syntax},
      {json, R"({"uris":"a"})", 422, shape + "uris: invalid type: string \"a\", expected a sequence at line 1 column 11"},
      {json, R"({"uris":["a",5]})", 422, shape + "uris[1]: invalid type: integer `5`, expected a string"},
      {json, R"({"uris":["a" 5]})", 400, syntax + "uris: expected `,` or `]`"},
      {json, R"({"uris":[],"uris":[]})", 422, shape + "duplicate field `uris`"},
      {json, R"(["a"])", 422, shape},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto body = extract_json<Body>(with(c.content_type, c.body));
    if (c.status == 0) {
      ASSERT_TRUE(body.has_value()) << body.error().body;
      continue;
    }
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().status, c.status);
    // Only the prefix is compared, so cases listing just the stock prefix accept any detail after
    // it.
    EXPECT_TRUE(body.error().body.starts_with(c.prefix)) << body.error().body;
    EXPECT_EQ(body.error().headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

// The body is empty here, so only the over-limit flag can cause the 413; the second request shows
// that a wrong Content-Type is reported first, as 415, even when the body is over the limit.
TEST(Extract, BodyOverTheLimitIs413AfterTheContentTypeCheck) {
  Request form = with("application/x-www-form-urlencoded", "");
  form.body_over_limit = true;
  auto refused = extract_form<DisableForm>(form);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 413);
  EXPECT_EQ(refused.error().body, "Failed to buffer the request body: length limit exceeded");

  Request json = with("text/plain", "");
  json.body_over_limit = true;
  auto wrong = extract_json<Body>(json);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 415);
}

TEST(Headers, NamesIgnoreCaseAndRepeatsKeepOrder) {
  Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.add("X-One", "1");
  // get returns the first of repeated values; set then replaces all of them whatever the case of
  // the name.
  EXPECT_EQ(h.get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.get_all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.set("SET-cookie", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  h.remove("x-one");
  EXPECT_FALSE(h.contains("X-One"));
  // Tab, space and bytes from 0x80 up are allowed in a value; CR, LF and DEL are not.
  EXPECT_TRUE(is_valid_header_value("a\tb ~\x80"));
  EXPECT_FALSE(is_valid_header_value("a\r\nb"));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

TEST(Extensions, OneValuePerTypeReplacedOnInsert) {
  Extensions e;
  EXPECT_EQ(e.get<int>(), nullptr);
  e.insert(1);
  e.insert(2);
  e.insert(std::string("x"));
  ASSERT_NE(e.get<int>(), nullptr);
  // Values are keyed by their type, so the second int replaces the first and size counts two
  // types; the copy keeps the values.
  EXPECT_EQ(*e.get<int>(), 2);
  EXPECT_EQ(e.size(), 2u);
  const Extensions copy = e;
  EXPECT_EQ(*copy.get<std::string>(), "x");
}

}  // namespace
}  // namespace quorlan_mcp::web::http
