#pragma once
// The whole HTTP service (web::router) in-process on 127.0.0.1, on several I/O
// threads, over a fresh store with one signed-in user (an MCP access token and a
// stored Ostrum token) and the fake tracker behind the tool calls; and the MCP
// requests of a client over raw HTTP/1.1.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json/value.hpp"
#include "common/spool.hpp"
#include "db/secrets.hpp"
#include "db/store.hpp"
#include "fakes/fake_tracker.hpp"
#include "quorlan-client/handle_stock.hpp"
#include "http_harness.hpp"
#include "support/temp_dir.hpp"
#include "unit/db/db_fixture.hpp"
#include "web/app_state.hpp"
#include "web/service.hpp"

namespace quorlan_mcp::web::testing {

inline constexpr std::string_view kAccessToken = "mcp-token-1";

// A request split where its body begins.
struct SplitRequest {
  std::string head;
  std::string body;
};

inline SplitRequest split_at_body(const std::string& text) {
  const std::size_t end = text.find("\r\n\r\n") + 4;
  return {text.substr(0, end), text.substr(end)};
}

// A POST of one JSON-RPC message to /mcp with a user's token.
inline std::string mcp_post(std::string_view message, std::string_view session = {},
                            std::string_view token = kAccessToken) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + std::string(token)},
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"}};
  if (!session.empty()) headers.emplace_back("Mcp-Session-Id", std::string(session));
  return request_text("POST", "/mcp", std::move(headers), message);
}

inline std::string request_message(std::int64_t id, std::string_view method, std::string_view params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

// The message of the one event of an answer's event stream; null when there is none.
inline json::Value streamed_message(const Reply& reply) {
  const std::size_t at = reply.body.find("\ndata: ");
  if (at == std::string::npos) return nullptr;
  const std::size_t start = at + 7;
  auto parsed = json::parse(reply.body.substr(start, reply.body.find('\n', start) - start));
  return parsed ? std::move(*parsed) : json::Value();
}

// Initializes a session over `connection`; its id, empty on failure.
inline std::string initialize(Connection& connection, std::string_view token = kAccessToken) {
  const std::string params =
      R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t","version":"1"}})";
  connection.send(mcp_post(request_message(0, "initialize", params), {}, token));
  const auto answer = connection.read_reply();
  if (!answer || answer->status != 200) return {};
  const std::string session(answer->headers.get("Mcp-Session-Id").value_or(""));
  connection.send(mcp_post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", session, token));
  const auto accepted = connection.read_reply();
  EXPECT_TRUE(accepted && accepted->status == 202);
  return session;
}

class McpServiceTest : public ::testing::Test {
 protected:
  static constexpr unsigned kIoThreads = 4;

  McpServiceTest() = default;
  // The service's large bodies wait in `spool`.
  explicit McpServiceTest(std::shared_ptr<common::Spool> spool) : spool_(std::move(spool)) {}

  std::shared_ptr<const AppState> make_state() {
    using db::testing::must;
    auto made = std::make_shared<AppState>();
    made->tracker_base_url = tracker.base_url() + "/";
    made->tracker_handles = must(quorlan_client::HandleStock::create());
    made->public_base_url = "http://localhost";
    made->pool = must(db::connect("sqlite://" + (dir.path() / "store.db").string()));
    made->master_key.fill(1);
    made->session_key.fill(2);
    made->spool = spool_;
    const auto user = must(db::upsert_user(made->pool, "ostrum-1", std::nullopt, std::nullopt, false)).id;
    user_id = user;
    must(db::upsert_ostrum_token(made->pool, made->master_key, user, db::OstrumTokenSet{.access_token = "ostrum-1"}));
    must(db::insert_oauth_client(made->pool, "client-1", "[]", std::nullopt));
    must(db::insert_access_token(made->pool, db::hash_token(kAccessToken), "client-1", user, std::nullopt,
                                 db::now_unix() + 3600));
    return made;
  }

  std::shared_ptr<common::Spool> spool_;
  quorlan_test::TempDir dir;
  quorlan_test::FakeTracker tracker;
  std::int64_t user_id = 0;  // of the signed-in user
  std::shared_ptr<const AppState> state = make_state();
  TestServer server{router(state), kIoThreads};
};

}  // namespace quorlan_mcp::web::testing
