#include "mcp/jsonrpc.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "allocation_hook.hpp"
#include "common/utf8.hpp"
#include "mcp/message_limits.hpp"

namespace quorlan_mcp::mcp {
namespace {

TEST(JsonRpcDecode, MessageKinds) {
  auto request = decode(R"({"jsonrpc":"2.0","id":"a1","method":"tools/list","params":{"cursor":"x"}})");
  ASSERT_TRUE(request);
  const auto& r = std::get<Request>(*request);
  EXPECT_EQ(r.id, "a1");
  EXPECT_EQ(r.method, "tools/list");
  EXPECT_EQ(r.params["cursor"], "x");

  auto no_params = decode(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  ASSERT_TRUE(no_params);
  EXPECT_TRUE(std::get<Request>(*no_params).params.is_null());

  auto notification = decode(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(notification);
  EXPECT_EQ(std::get<Notification>(*notification).method, "notifications/initialized");

  auto response = decode(R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(response);
  EXPECT_TRUE(std::holds_alternative<Response>(*response));
}

TEST(JsonRpcDecode, Rejections) {
  struct Case {
    const char* text;
    int code;
    json::Value id;
  };
  const Case cases[] = {
      {"not json", kParseError, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {R"({"id":1,"method":"ping"})", -32600, 1},
      {R"({"jsonrpc":"1.0","id":"x","method":"ping"})", -32600, "x"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", -32600, 1},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[1]})", -32600, 2},
      {R"({"jsonrpc":"2.0","id":2})", -32600, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().error.code, c.code);
    EXPECT_EQ(decoded.error().id, c.id);
  }
}

// From a text kept by its owner, only a large string given directly as a tools/call
// argument stays shared; the message reads as decode() reads it, and its faults alike.
TEST(JsonRpcDecode, SharesOnlyDirectArguments) {
  const std::string big(64, 'x');
  const auto text = std::make_shared<const std::string>(
      R"({"jsonrpc":"2.0","id":")" + big + R"(","method":")" + big + R"(","params":{"name":")" + big +
      R"(","arguments":{"content":")" + big + R"(","nested":[")" + big + R"("],"short":"s"},"_meta":{"k":")" + big +
      R"("}}})");
  const json::SharedSource source{.owner = text, .min_bytes = 32};
  auto shared = decode_shared(*text, source);
  auto copied = decode(*text);
  ASSERT_TRUE(shared && copied);
  const auto& request = std::get<Request>(*shared);
  EXPECT_EQ(request.id, big);
  EXPECT_EQ(request.method, big);
  const auto& arguments = request.params["arguments"];
  EXPECT_TRUE(json::is_shared_text(arguments["content"]));
  EXPECT_TRUE(arguments["nested"][0].is_string());
  EXPECT_TRUE(request.params["name"].is_string());
  EXPECT_TRUE(request.params["_meta"]["k"].is_string());
  EXPECT_EQ(json::to_compact(request.params), json::to_compact(std::get<Request>(*copied).params));

  for (const std::string& bad : {R"({"jsonrpc":"2.0","id":1,"method":")" + big + "}",
                                R"({"jsonrpc":"2.0","id":1,"method":")" + big + R"(","params":")" + big + R"("})"}) {
    SCOPED_TRACE(bad);
    const auto shared_bad = decode_shared(bad, source);
    const auto copied_bad = decode(bad);
    ASSERT_FALSE(shared_bad);
    ASSERT_FALSE(copied_bad);
    EXPECT_EQ(shared_bad.error().error.message, copied_bad.error().error.message);
    EXPECT_EQ(shared_bad.error().error.code, copied_bad.error().error.code);
  }
}

TEST(JsonRpcEncode, AnswersCarryIdAndOnlyTheirMembers) {
  EXPECT_EQ(json::to_compact(result_message(5, json::Value::object())), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  EXPECT_EQ(json::to_compact(error_message("q", McpError::method_not_found("x/y"))),
            R"({"jsonrpc":"2.0","id":"q","error":{"code":-32601,"message":"x/y"}})");
  McpError with_data{-32603, "m", json::Value{{"k", 1}}};
  EXPECT_EQ(json::to_compact(error_message(nullptr, with_data)),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"m","data":{"k":1}}})");
}

// A message that could not be read whole is answered for its id when the scan of its
// top level finds a request's; anything else gets the parse error with a null id.
TEST(JsonRpcUnreadable, FindsTheIdOfARequestOnly) {
  const struct Case {
    const char* text;
    json::Value id;  // null: the parse error
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", 7},
      {R"( { "method" : "m" , "params" : {"id":1,"s":"a\"}],{"} , "id" : "r" } )", "r"},
      {R"({"method":"m","params":[{"x":[1,{"id":2}]}],"id":-3})", -3},
      {R"({"method":"m","params":{"id":1}})", nullptr},        // a notification; the id is a parameter's
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", nullptr},     // a response
      {R"({"id":1.5,"method":"m"})", nullptr},
      {R"({"id":[1],"method":"m"})", nullptr},
      {R"({"id":1,"method":"m","params":{"a":"never ends)", nullptr},
      {R"({"id":1,"method":"m")", nullptr},
      {R"([{"id":1,"method":"m"}])", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Rejected rejected = unreadable(c.text);
    EXPECT_EQ(rejected.id, c.id);
    EXPECT_EQ(rejected.error.code, c.id.is_null() ? kParseError : McpError::kInternalError);
  }
}

// The id the reader finds in a request: decode()'s, for a text it can read.
json::Value reader_id(std::string_view text) {
  auto message = decode(text);
  if (message) {
    if (const auto* request = std::get_if<Request>(&*message)) return request->id;
    return nullptr;
  }
  // A request it refuses keeps its id; the scan only needs a "method".
  auto parsed = json::parse(text, kMaxMessageValues);
  if (!parsed || !parsed->is_object() || !parsed->contains("method")) return nullptr;
  return message.error().id;
}

// 2^1024 - 2^970, half-way between the largest double and 2^1024: the reader refuses
// it and every number above it.
constexpr const char* kMidpoint =
    "1797693134862315807937289714053034150799341327100378269361737789804449682927647509466490179775872070963302864166"
    "9288791094655554785194040263065748867150582068190890200070838367627385484581771153176447573027006985557136695962"
    "2842914819860834936475292719074168444365510704342711559699508093042880177904174497792";

// The scan agrees with the reader on which member is the id: keys as decoded, the
// last value of a repeated key, numbers at the edges of the integer forms, and a text
// the reader refuses (no id at all); also over a text in pieces, cut anywhere.
TEST(JsonRpcUnreadable, TheScanFindsTheReadersId) {
  const std::string deep_ok = R"({"id":1,"method":"m","p":)" + std::string(126, '[') + std::string(126, ']') + "}";
  const std::string too_deep = R"({"id":1,"method":"m","p":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const auto zeros = [](std::size_t n) {
    std::string list = "[0";
    for (std::size_t i = 1; i < n; ++i) list += ",0";
    return R"({"id":1,"method":"m","p":)" + list + "]}";
  };
  const struct Case {
    const char* name;
    std::string text;
    json::Value id;  // null: the parse error
  } cases[] = {
      {"escaped key, later", R"({"id":9223372036854775807,"method":"ping","jsonrpc":"2.0","\u0069\u0064":9223372036854775808})",
       json::Value(std::uint64_t{9223372036854775808ULL})},
      {"later null id", R"({"jsonrpc":"2.0","id":109,"method":"ping","id":null})", nullptr},
      {"later object id", R"({"id":1,"method":"m","id":{"id":2}})", nullptr},
      {"later valid id", R"({"id":[1],"method":"m","id":"two"})", "two"},
      {"escaped method key", R"({"\u006Dethod":"m","id":4})", 4},
      {"id only in params", R"({"method":"m","params":{"id":1}})", nullptr},
      {"nested ids are not the top level", R"({"params":{"id":1,"method":"x"},"id":5,"method":"m"})", 5},
      {"escaped string id", R"({"id":"a\"\u00e9","method":"m"})", "a\"\u00e9"},
      {"uint64 max", R"({"id":18446744073709551615,"method":"m"})", json::Value(UINT64_MAX)},
      {"past uint64: a float", R"({"id":18446744073709551616,"method":"m"})", nullptr},
      {"int64 min", R"({"id":-9223372036854775808,"method":"m"})", json::Value(INT64_MIN)},
      {"past int64 min: a float", R"({"id":-9223372036854775809,"method":"m"})", nullptr},
      {"negative zero: a float", R"({"id":-0,"method":"m"})", nullptr},
      {"zero", R"({"id":0,"method":"m"})", 0},
      {"float", R"({"id":1.0,"method":"m"})", nullptr},
      {"a lone surrogate elsewhere", R"({"id":1,"method":"m","x":"\ud800"})", nullptr},
      {"bad UTF-8 elsewhere", "{\"id\":1,\"method\":\"m\",\"x\":\"\xff\"}", nullptr},
      {"trailing text", R"({"id":1,"method":"m"} x)", nullptr},
      {"a byte order mark", "\xEF\xBB\xBF{\"id\":1,\"method\":\"m\"}", nullptr},
      {"127 levels", deep_ok, 1},
      {"128 levels", too_deep, nullptr},
      {"values up to the limit", zeros(kMaxMessageValues - 4), 1},
      {"one value more", zeros(kMaxMessageValues - 3), nullptr},
      // A NUL byte is no end of the text: outside a string it is a byte the reader
      // refuses, inside one a control character; escaped, it is a character.
      {"NUL after the message", std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + '\0', nullptr},
      {"NUL before the message", '\0' + std::string(R"({"id":1,"method":"m"})"), nullptr},
      {"NUL between members", std::string(R"({"id":1,)") + '\0' + R"("method":"m"})", nullptr},
      {"NUL in a string", std::string(R"({"id":1,"method":"m","x":"a)") + '\0' + R"("})", nullptr},
      {"escaped NUL elsewhere", R"({"id":1,"method":"m","x":"\u0000"})", 1},
      {"escaped NUL in the id", R"({"id":"a\u0000b","method":"m"})", std::string("a\0b", 3)},
      // Numbers the reader refuses because no double holds them, and those it takes.
      {"past the largest double", R"({"id":1,"method":"m","x":1e309})", nullptr},
      {"negative, past the largest double", R"({"id":1,"method":"m","x":-1.8e308})", nullptr},
      {"the largest double", R"({"id":1,"method":"m","x":1.7976931348623157e308})", 1},
      {"just below the midpoint to 2^1024", R"({"id":1,"method":"m","x":)" + std::string(kMidpoint, 308) + "1.9}", 1},
      {"the midpoint to 2^1024", R"({"id":1,"method":"m","x":)" + std::string(kMidpoint) + "}", nullptr},
      {"past the midpoint in a late digit", R"({"id":1,"method":"m","x":)" + std::string(kMidpoint) + ".0000001}",
       nullptr},
      {"fraction digits placing the first digit", R"({"id":1,"method":"m","x":0.001e311})", 1},
      {"one place more", R"({"id":1,"method":"m","x":0.001e312})", nullptr},
      {"an exponent past any count", R"({"id":1,"method":"m","x":1e99999999999999999999})", nullptr},
      {"too small: zero", R"({"id":1,"method":"m","x":1e-99999999999999999999})", 1},
      {"zero with a large exponent", R"({"id":1,"method":"m","x":0e999999})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value read = reader_id(c.text);
    EXPECT_EQ(read, c.id);
    const Rejected whole = unreadable(c.text);
    EXPECT_EQ(whole.id, c.id);
    EXPECT_EQ(whole.id.type(), read.type());
    if (c.text.size() > 200) continue;
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      const std::string_view text = c.text;
      const std::string_view pieces[] = {text.substr(0, cut), {}, text.substr(cut)};
      ASSERT_EQ(unreadable(pieces).id, c.id) << "cut at " << cut;
    }
  }
}

// Every text one byte away from a few messages (a byte put in, changed or taken out,
// NUL bytes among them) gets the reader's id from the scan, or none.
TEST(JsonRpcUnreadable, TextsOneByteAwayGetTheReadersId) {
  const std::string seeds[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
      R"({"method":"m","params":{"a":[1,-2.5e3,"\u00e9\n",true,null]},"id":"x\u0000y"})",
      " {\"id\":-12,\"method\":\"m\",\"id\":\"\xc3\xa9\"} ",
  };
  const std::string bytes("\0 \"\\{}[],:1-.e\xff\xc3", 16);
  std::size_t texts = 0;
  const auto check = [&](const std::string& text) {
    ++texts;
    ASSERT_EQ(unreadable(text).id, reader_id(text)) << json::to_compact(json::Value(common::utf8_lossy(text)));
  };
  for (const std::string& seed : seeds) {
    for (std::size_t at = 0; at <= seed.size(); ++at) {
      if (at < seed.size()) check(seed.substr(0, at) + seed.substr(at + 1));
      for (const char b : bytes) {
        check(seed.substr(0, at) + b + seed.substr(at));
        if (at < seed.size()) check(seed.substr(0, at) + b + seed.substr(at + 1));
      }
    }
  }
  EXPECT_GT(texts, 3000u);
}

// A message is large because of one value in it, and memory runs out for that value:
// the scan still finds the id, and builds nothing of the size of the value.
TEST(JsonRpcUnreadable, OneHugeValueNeedsNoMemoryOfItsSize) {
  constexpr std::size_t kHuge = 8 * 1024 * 1024;
  const std::string huge_string = R"({"jsonrpc":"2.0","method":"tools/call","params":{"s":")" +
                                   std::string(kHuge, 's') + R"(\u00e9"},"id":"after"})";
  const std::string huge_key =
      R"({"jsonrpc":"2.0","method":"m","params":{")" + std::string(kHuge, 'k') + R"(":1},"id":2})";
  const std::string huge_number = R"({"jsonrpc":"2.0","method":"m","params":[0.)" + std::string(kHuge, '0') +
                                  R"(1],"id":3})";
  for (const std::string* text : {&huge_string, &huge_key, &huge_number}) {
    const json::Value expected = reader_id(*text);
    ASSERT_FALSE(expected.is_null());
    const std::string_view whole = *text;
    const std::string_view pieces[] = {whole.substr(0, 1000), whole.substr(1000, kHuge / 2),
                                       whole.substr(1000 + kHuge / 2)};
    const web::testing::FailingAllocations failing(64 * 1024);
    EXPECT_EQ(unreadable(whole).id, expected);
    EXPECT_EQ(unreadable(pieces).id, expected);
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp
