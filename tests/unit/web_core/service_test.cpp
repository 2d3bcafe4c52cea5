// The service's own routes through web::router on a real socket: health, discovery
// documents and client registration, with the redirect-URI rule and join_url.
#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "db/store.hpp"
#include "http_harness.hpp"
#include "unit/db/db_fixture.hpp"
#include "web/mod.hpp"
#include "web/oauth_metadata.hpp"
#include "web/registration.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using db::testing::must;

// Declaration order matters: dir must exist before make_state opens a database in it, and state
// before server, because router(state) is built from it.
class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<const AppState> make_state(std::string public_base_url) {
    auto state = std::make_shared<AppState>();
    state->public_base_url = std::move(public_base_url);
    state->pool = must(db::connect("sqlite://" + (dir.path() / "service.db").string()));
    return state;
  }

  db::testing::TempDir dir;
  // The base URL has a path, so every discovery URL below must keep "/base" as its prefix.
  std::shared_ptr<const AppState> state = make_state("https://mcp.example.com/base");
  TestServer server{router(state)};

  Reply register_body(std::string body, std::string type = "application/json") {
    return fetch(server.port(), "POST", "/register", {{"Content-Type", type}}, body);
  }
  // Counts rows with raw SQL, independent of the routes, so refused registrations can be checked
  // to leave nothing behind.
  std::int64_t client_count() const { return db::testing::raw_int(state->pool, "SELECT COUNT(*) FROM oauth_clients"); }
};

TEST_F(ServiceTest, HealthzAnswersOk) {
  const Reply reply = fetch(server.port(), "GET", "/healthz");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
  // A known path with the wrong method gives 405, an unknown path 404.
  EXPECT_EQ(fetch(server.port(), "POST", "/healthz").status, 405);
  EXPECT_EQ(fetch(server.port(), "GET", "/no-such-route").status, 404);
}

TEST_F(ServiceTest, DiscoveryDocumentsInTheirKeyOrder) {
  const Reply as = fetch(server.port(), "GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(as.status, 200);
  EXPECT_EQ(as.headers.get("content-type"), "application/json");
  // Compared byte for byte, so key order and compact formatting are part of what is checked;
  // issuer is public_base_url with no trailing slash, and each endpoint is that base joined to its
  // path.
  EXPECT_EQ(as.body,
            R"({"issuer":"https://mcp.example.com/base",)"
            R"("authorization_endpoint":"https://mcp.example.com/base/authorize",)"
            R"("token_endpoint":"https://mcp.example.com/base/token",)"
            R"("registration_endpoint":"https://mcp.example.com/base/register",)"
            R"("response_types_supported":["code"],"grant_types_supported":["authorization_code","refresh_token"],)"
            R"("code_challenge_methods_supported":["S256"],)"
            R"("token_endpoint_auth_methods_supported":["none","client_secret_basic"],)"
            R"("scopes_supported":["offline_access"]})");
  const Reply pr = fetch(server.port(), "GET", "/.well-known/oauth-protected-resource");
  EXPECT_EQ(pr.status, 200);
  EXPECT_EQ(pr.body,
            R"({"resource":"https://mcp.example.com/base","authorization_servers":["https://mcp.example.com/base"],)"
            R"("bearer_methods_supported":["header"],"scopes_supported":["offline_access"]})");
  // A second request returns identical bytes.
  EXPECT_EQ(fetch(server.port(), "GET", "/.well-known/oauth-protected-resource").body, pr.body);
}

TEST(JoinUrl, ExactlyOneSlashBetween) {
  for (const std::string base : {"https://h/p", "https://h/p/", "https://h/p///"})
    for (const std::string path : {"token", "/token", "///token"}) EXPECT_EQ(join_url(base, path), "https://h/p/token");
  // An empty path still gets one slash, an empty base returns the path unchanged, and ".." or
  // spaces are passed through as they are.
  EXPECT_EQ(join_url("https://h", ""), "https://h/");
  EXPECT_EQ(join_url("", "/x"), "/x");
  EXPECT_EQ(join_url("https://h", "a/../b c"), "https://h/a/../b c");
}

TEST(RedirectUriRule, HostedCallbacksAndPlainHttpLoopback) {
  struct Case {
    std::string uri;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://claude.ai/api/mcp/auth_callback", true},
      {"https://claude.com/api/mcp/auth_callback", true},
      {"https://claude.ai/api/mcp/auth_callback/", false},
      {"https://Claude.ai/api/mcp/auth_callback", false},
      {"http://localhost:6274/oauth/callback", true},
      {"http://127.0.0.1/cb?x=1#f", true},
      {"http://[::1]:8080/cb", true},
      {"http://[0:0:0:0:0:0:0:1]/cb", true},
      {"HTTP://LOCALHOST/cb", true},
      {"http://user:pw@localhost/cb", true},
      {"http://127.1/cb", true},
      {"https://localhost:6274/cb", false},
      {"https://127.0.0.1/cb", false},
      {"http://127.0.0.2/cb", false},
      {"http://localhost.example.com/cb", false},
      {"http://example.com/cb", false},
      {"localhost:3000/cb", false},
      {"/cb", false},
      {"", false},
      {"http://[::1/cb", false},
      {"myapp://localhost/cb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_redirect_uri(c.uri), c.allowed) << c.uri;
}

TEST_F(ServiceTest, RegistrationStoresAPublicClient) {
  // grant_types and token_endpoint_auth_method in the request are ignored: the reply always
  // reports "none" and the fixed grant and response types.
  const Reply reply = register_body(R"({"redirect_uris":["http://localhost:3000/cb","https://claude.ai/api/mcp/auth_callback"],)"
                                    R"("client_name":"Tool \"One\"","grant_types":["x"],"token_endpoint_auth_method":"client_secret_post"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  auto body = json::parse(reply.body);
  ASSERT_TRUE(body);
  const std::string client_id = (*body)["client_id"].get<std::string>();
  // The id is generated server-side and always 43 characters; it is read from the reply before the
  // exact body can be compared.
  EXPECT_EQ(client_id.size(), 43u);
  EXPECT_EQ(reply.body, R"({"client_id":")" + client_id +
                            R"(","redirect_uris":["http://localhost:3000/cb","https://claude.ai/api/mcp/auth_callback"],)"
                            R"("client_name":"Tool \"One\"","token_endpoint_auth_method":"none",)"
                            R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"]})");
  auto row = must(db::get_oauth_client(state->pool, client_id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->redirect_uris, R"(["http://localhost:3000/cb","https://claude.ai/api/mcp/auth_callback"])");
  EXPECT_EQ(row->client_name, "Tool \"One\"");
  // A public client: no secret hash and no metadata are stored.
  EXPECT_EQ(row->client_secret_hash, std::nullopt);
  EXPECT_EQ(row->metadata, std::nullopt);

  // The same body again: another client.
  const Reply again = register_body(R"({"redirect_uris":["http://localhost:3000/cb"],"client_name":""})");
  // Each registration creates a new client. An empty name is kept as "", and a null name is echoed
  // as null.
  ASSERT_EQ(again.status, 201);
  EXPECT_NE(again.body.find(R"("client_name":"")"), std::string::npos);
  const Reply unnamed = register_body(R"({"redirect_uris":["http://localhost:3000/cb"],"client_name":null})");
  EXPECT_NE(unnamed.body.find(R"("client_name":null)"), std::string::npos);
  EXPECT_EQ(client_count(), 3);
}

TEST_F(ServiceTest, RegistrationRefusals) {
  struct Case {
    std::string body;
    std::string type;
    int status;
    std::string text;
  };
  const std::string json = "application/json";
  // 400 covers a missing or empty redirect list, any disallowed URI (one bad entry refuses the
  // whole list) and unparsable JSON; a non-JSON Content-Type gives 415; a wrong field type, a
  // non-object body or a duplicate field gives 422. Error texts quote a field path and a 1-based
  // line and column.
  const std::vector<Case> cases = {
      {"{}", json, 400, R"({"error":"invalid_redirect_uri","error_description":"at least one redirect_uri is required"})"},
      {R"({"redirect_uris":[]})", json, 400,
       R"({"error":"invalid_redirect_uri","error_description":"at least one redirect_uri is required"})"},
      {R"({"redirect_uris":["http://localhost/cb","https://evil.example/cb"]})", json, 400,
       R"j({"error":"invalid_redirect_uri","error_description":"redirect_uri is not an allowed callback (Claude callback or loopback)"})j"},
      {R"({"redirect_uris":["http://localhost/cb"]})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {R"({"redirect_uris":)", json, 400,
       "Failed to parse the request body as JSON: redirect_uris: EOF while parsing a value at line 1 column 17"},
      {"  ", json, 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 2"},
      {R"({"redirect_uris":["http://localhost/cb"]} x)", json, 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 43"},
      {R"({"redirect_uris":"http://localhost/cb"})", json, 422,
       "Failed to deserialize the JSON body into the target type: redirect_uris: invalid type: string "
       "\"http://localhost/cb\", expected a sequence at line 1 column 38"},
      {R"({"redirect_uris":["http://localhost/cb",5]})", json, 422,
       "Failed to deserialize the JSON body into the target type: redirect_uris[1]: invalid type: integer `5`, "
       "expected a string at line 1 column 41"},
      {R"({"redirect_uris":["http://localhost/cb"],"client_name":7})", json, 422,
       "Failed to deserialize the JSON body into the target type: client_name: invalid type: integer `7`, "
       "expected a string at line 1 column 56"},
      {R"("x")", json, 422,
       "Failed to deserialize the JSON body into the target type: invalid type: string \"x\", expected struct "
       "RegisterRequest at line 1 column 3"},
      {R"({"redirect_uris":[],"redirect_uris":["http://localhost/cb"]})", json, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `redirect_uris` at line 1 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Reply reply = register_body(c.body, c.type);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.text);
  }
  // No refused request leaves a stored client.
  EXPECT_EQ(client_count(), 0);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
