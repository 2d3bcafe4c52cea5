#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorlan_mcp::mcp
