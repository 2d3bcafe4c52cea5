// The service's own routes through web::router on a real socket: health, discovery
// documents and client registration, with the redirect-URI rule and join_url.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "db/store.hpp"
#include "http_harness.hpp"
#include "support/temp_dir.hpp"
#include "unit/db/db_fixture.hpp"
#include "web/oauth_as/metadata.hpp"
#include "web/oauth_as/registration.hpp"
#include "web/rate_limiter.hpp"
#include "web/service.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using db::testing::must;

// Starts a real server from router() over an AppState whose database is a fresh SQLite file in a
// temporary directory, then drives it over a socket with fetch or a raw Connection and compares
// exact statuses, headers and bodies. Members are built in declaration order: dir, then state with
// its pool inside dir, then server. Each test therefore gets its own empty database and port.
// join_url and is_allowed_redirect_uri are tested as plain functions. The last test calls
// register_client directly with its own RateLimiter and a settable clock, so refill can be checked
// without waiting.
class ServiceTest : public ::testing::Test {
 protected:
  // The pool opens service.db inside dir, so dir must already exist when this runs, which the
  // member order below ensures.
  std::shared_ptr<const AppState> make_state(std::string public_base_url) {
    auto made = std::make_shared<AppState>();
    made->public_base_url = std::move(public_base_url);
    made->pool = must(db::connect("sqlite://" + (dir.path() / "service.db").string()));
    return made;
  }

  quorlan_test::TempDir dir;
  // The base URL has a path, so every endpoint in the discovery documents must keep the /base
  // prefix.
  std::shared_ptr<const AppState> state = make_state("https://mcp.example.com/base");
  // Declared after state so router receives a state that is already built.
  TestServer server{router(state)};

  Reply register_body(std::string body, std::string type = "application/json") {
    // Posts the body to /register with the given content type; the 415 case passes a type other
    // than JSON.
    return fetch(server.port(), "POST", "/register", {{"Content-Type", type}}, body);
  }
  // Counts rows straight from the oauth_clients table, so tests can check that refused
  // registrations stored nothing.
  std::int64_t client_count() const { return db::testing::raw_int(state->pool, "SELECT COUNT(*) FROM oauth_clients"); }
};

TEST_F(ServiceTest, HealthzAnswersOk) {
  const Reply reply = fetch(server.port(), "GET", "/healthz");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  EXPECT_EQ(reply.headers.get("content-type"), "text/plain; charset=utf-8");
  // A known path with the wrong method answers 405, while an unknown path answers 404.
  EXPECT_EQ(fetch(server.port(), "POST", "/healthz").status, 405);
  EXPECT_EQ(fetch(server.port(), "GET", "/no-such-route").status, 404);
}

// HTTP/1.1 asks for exactly one Host header: every route refuses a request without
// one or with two before anything else (the bearer check of /mcp included); /mcp
// answers with the texts of its own Host check.
TEST_F(ServiceTest, MissingOrRepeatedHostIsRefusedOnEveryRoute) {
  struct Case {
    std::string head;  // request line and the headers other than Host
    std::string body;
    bool mcp;  // answered with the texts of the /mcp Host check
  };
  const std::string missing = "Bad Request: missing Host header";
  const std::string repeated = "Bad Request: Invalid Host header";
  // Each pair is the Host lines to insert and the text /mcp answers with; two identical Host
  // headers still count as repeated.
  const std::vector<std::pair<std::string, std::string>> host_lines = {
      {"", missing},
      {"Host: localhost\r\nHost: localhost\r\n", repeated},
      {"Host: localhost\r\nHost: evil.example\r\n", repeated},
  };
  // Covers HEAD, a CORS preflight, an unknown path and absolute-form targets, since none may skip
  // the Host check. The /mcp POST carries a bearer token, so the Host refusal must come before
  // authentication.
  const std::vector<Case> routes = {
      {"GET /healthz HTTP/1.1\r\n", "", false},
      {"HEAD /healthz HTTP/1.1\r\n", "", false},
      {"GET /.well-known/oauth-authorization-server HTTP/1.1\r\n", "", false},
      {"POST /register HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n", "{}", false},
      {"OPTIONS /register HTTP/1.1\r\nAccess-Control-Request-Method: POST\r\n", "", false},
      {"GET /no-such-route HTTP/1.1\r\n", "", false},
      {"GET http://localhost/healthz HTTP/1.1\r\n", "", false},
      {"GET /mcp HTTP/1.1\r\nAccept: text/event-stream\r\n", "", true},
      {"POST /mcp HTTP/1.1\r\nAuthorization: Bearer nope\r\nContent-Type: application/json\r\n"
       "Content-Length: 2\r\n",
       "{}", true},
      {"GET http://localhost/mcp HTTP/1.1\r\n", "", true},
  };
  for (const auto& route : routes) {
    for (const auto& [hosts, text] : host_lines) {
      Connection c(server.port());
      // The empty line ends the header block; the two-byte bodies match the Content-Length of 2 in
      // their heads.
      c.send(route.head + hosts + "\r\n" + route.body);
      // A HEAD answer has no body, so the reader is told not to wait for one.
      const auto reply = c.read_reply(route.head.starts_with("HEAD"));
      ASSERT_TRUE(reply) << route.head;
      EXPECT_EQ(reply->status, 400) << route.head << hosts;
      // Routes other than /mcp refuse with an empty body, while /mcp gives the missing or invalid
      // Host text.
      EXPECT_EQ(reply->body, route.mcp ? text : "") << route.head << hosts;
    }
  }

  // One Host, or none in HTTP/1.0, passes.
  EXPECT_EQ(fetch(server.port(), "GET", "/healthz").status, 200);
  Connection old(server.port());
  // HTTP/1.0 does not require Host, so a request without one is accepted.
  old.send("GET /healthz HTTP/1.0\r\n\r\n");
  const auto reply = old.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // With a proper Host, /mcp gets as far as the bearer check and answers 401 rather than 400.
  EXPECT_EQ(fetch(server.port(), "POST", "/mcp", {{"Content-Type", "application/json"}}, "{}").status, 401);
}

TEST_F(ServiceTest, DiscoveryDocumentsInTheirKeyOrder) {
  const Reply as = fetch(server.port(), "GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(as.status, 200);
  EXPECT_EQ(as.headers.get("content-type"), "application/json");
  // Compared as an exact string, so key order and the /base prefix on each endpoint both matter;
  // issuer is the base URL itself.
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
  // A second fetch must return the same body byte for byte.
  EXPECT_EQ(fetch(server.port(), "GET", "/.well-known/oauth-protected-resource").body, pr.body);
}

TEST(JoinUrl, ExactlyOneSlashBetween) {
  for (const std::string base : {"https://h/p", "https://h/p/", "https://h/p///"})
    for (const std::string path : {"token", "/token", "///token"})
      EXPECT_EQ(oauth_as::join_url(base, path), "https://h/p/token");
  EXPECT_EQ(oauth_as::join_url("https://h", ""), "https://h/");
  // An empty base adds no slash, and the path is not normalized: dot segments and spaces stay as
  // given.
  EXPECT_EQ(oauth_as::join_url("", "/x"), "/x");
  EXPECT_EQ(oauth_as::join_url("https://h", "a/../b c"), "https://h/a/../b c");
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
  for (const auto& c : cases) EXPECT_EQ(oauth_as::is_allowed_redirect_uri(c.uri), c.allowed) << c.uri;
}

TEST_F(ServiceTest, RegistrationStoresAPublicClient) {
  // The requested grant_types and auth method are ignored: the reply states none, the two fixed
  // grant types and the code response type.
  const Reply reply = register_body(R"({"redirect_uris":["http://localhost:3000/cb","https://claude.ai/api/mcp/auth_callback"],)"
                                    R"("client_name":"Tool \"One\"","grant_types":["x"],"token_endpoint_auth_method":"client_secret_post"})");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_EQ(reply.headers.get("content-type"), "application/json");
  auto body = json::parse(reply.body);
  ASSERT_TRUE(body);
  const std::string client_id = (*body)["client_id"].get<std::string>();
  // The id is generated, so only its length is checked before it is spliced into the expected
  // body.
  EXPECT_EQ(client_id.size(), 43u);
  EXPECT_EQ(reply.body, R"({"client_id":")" + client_id +
                            R"(","redirect_uris":["http://localhost:3000/cb","https://claude.ai/api/mcp/auth_callback"],)"
                            R"("client_name":"Tool \"One\"","token_endpoint_auth_method":"none",)"
                            R"("grant_types":["authorization_code","refresh_token"],"response_types":["code"]})");
  auto row = must(db::get_oauth_client(state->pool, client_id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->redirect_uris, R"(["http://localhost:3000/cb","https://claude.ai/api/mcp/auth_callback"])");
  EXPECT_EQ(row->client_name, "Tool \"One\"");
  // A public client: no secret hash and no extra metadata are stored.
  EXPECT_EQ(row->client_secret_hash, std::nullopt);
  EXPECT_EQ(row->metadata, std::nullopt);

  // The same body again: another client.
  const Reply again = register_body(R"({"redirect_uris":["http://localhost:3000/cb"],"client_name":""})");
  ASSERT_EQ(again.status, 201);
  EXPECT_NE(again.body.find(R"("client_name":"")"), std::string::npos);
  // A null name is echoed as null rather than omitted.
  const Reply unnamed = register_body(R"({"redirect_uris":["http://localhost:3000/cb"],"client_name":null})");
  EXPECT_NE(unnamed.body.find(R"("client_name":null)"), std::string::npos);
  // One row per successful call, so three in all.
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
  // Refusals come in three forms: OAuth JSON for rule failures, a plain-text 400 for malformed
  // JSON, and a plain-text 422 for JSON of the wrong shape, with a field path such as
  // redirect_uris[1] and a position. A non-JSON content type gives 415 before any parsing. A
  // duplicate key is a 422 even though its later value is valid.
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
  // None of the cases stored a client.
  EXPECT_EQ(client_count(), 0);
}

// A registration body with these redirect URIs and, when given, this name.
std::string registration(const std::vector<std::string>& uris, std::optional<std::string> name = std::nullopt) {
  json::Value body = json::Value::object();
  body["redirect_uris"] = json::Value::array();
  for (const auto& uri : uris) body["redirect_uris"].push_back(uri);
  if (name) body["client_name"] = *name;
  return json::to_compact(body);
}

// A loopback URI with a port, a query and a fragment, exactly `bytes` long.
std::string loopback_uri(std::size_t bytes) {
  const std::string head = "http://127.0.0.1:8080/cb?state=";
  const std::string tail = "#frag";
  // head and tail together are 36 bytes, so loopback_uri(2000) pads with 1964 q characters; a size
  // below 36 would wrap the unsigned count.
  return head + std::string(bytes - head.size() - tail.size(), 'q') + tail;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(ServiceTest, RegistrationCapsJustAtAndJustOver) {
  const std::string uri = "http://localhost:3000/cb";
  const std::string e_acute = "\xC3\xA9";  // two bytes: the name's cap counts bytes
  const std::string too_many =
      R"({"error":"invalid_redirect_uri","error_description":"too many redirect_uris: at most 20 are allowed"})";
  const std::string too_long =
      R"({"error":"invalid_redirect_uri","error_description":"redirect_uri is too long: at most 2000 bytes"})";
  const std::string name_too_long =
      R"({"error":"invalid_client_metadata","error_description":"client_name is too long: at most 1000 bytes"})";
  struct Case {
    std::string label;
    std::string body;
    int status;
    std::string text;  // empty: not checked (a 201 with a fresh client id)
  };
  // Each cap is tried at its limit and one past it. 500 copies of the two-byte é make 1000 bytes
  // but only 500 characters, so the name cap counts bytes. The last cases show URIs are checked
  // one by one in order, and before the name.
  const std::vector<Case> cases = {
      {"20 redirect URIs", registration(std::vector<std::string>(20, uri)), 201, ""},
      {"21 redirect URIs", registration(std::vector<std::string>(21, uri)), 400, too_many},
      {"a URI of 2000 bytes", registration({loopback_uri(2000)}), 201, ""},
      {"a URI of 2001 bytes", registration({loopback_uri(2001)}), 400, too_long},
      {"an over-long URI after allowed ones", registration({uri, uri, loopback_uri(2001)}), 400, too_long},
      {"a name of 1000 bytes", registration({uri}, repeated(e_acute, 500)), 201, ""},
      {"a name of 1001 bytes", registration({uri}, repeated(e_acute, 500) + "x"), 400, name_too_long},
      {"a long name and a bad URI: the URI first", registration({"https://evil.example/cb"}, std::string(1001, 'n')),
       400,
       R"j({"error":"invalid_redirect_uri","error_description":"redirect_uri is not an allowed callback (Claude callback or loopback)"})j"},
  };
  // Running count of 201 answers; after every case the table must hold exactly that many clients.
  int stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Reply reply = register_body(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text);
    }
    if (c.status == 201) {
      ++stored;
      EXPECT_EQ(reply.headers.get("content-type"), "application/json");
    }
    EXPECT_EQ(client_count(), stored);
  }
}

TEST_F(ServiceTest, RegistrationIsRateLimitedOnTheServedRoute) {
  // A full bucket lets 60 through at once; at 2 a second it then runs dry.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(register_body("{}").status, 400) << i;
  Reply refused;
  // Tokens refill while the loop runs, so some valid requests may pass first; up to 200 tries
  // leaves room for that before a 429 must appear.
  for (int i = 0; i < 200 && refused.status != 429; ++i) refused = register_body(registration({"http://localhost/cb"}));
  ASSERT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.get("content-type"), "application/json");
  EXPECT_EQ(refused.headers.get("retry-after"), "1");
  EXPECT_EQ(refused.body,
            R"({"error":"too_many_requests","error_description":"too many client registrations from this address; try again later"})");
}

TEST_F(ServiceTest, RegistrationLimitIsPerAddressAndRefills) {
  // Shared through a pointer so the test can move time forward after the limiter has captured the
  // lambda.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  // A limiter separate from the served route's, whose clock stands still until the test advances
  // it.
  RateLimiter registrations(oauth_as::kRegistrationRate, [now] { return *now; });
  auto post = [&](std::string remote, std::string body = "{}") {
    http::Request request;
    request.method = "POST";
    request.target = request.path = "/register";
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    // remote holds address and port; the cases below show the bucket is chosen by address alone.
    request.remote = std::move(remote);
    return oauth_as::register_client(*state, registrations, request).status;
  };
  // Every port of one address draws on the same bucket.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(post("198.51.100.7:" + std::to_string(40000 + i)), 400) << i;
  // Same address on a new port finds the bucket already empty.
  EXPECT_EQ(post("198.51.100.7:50000"), 429);
  // Another IPv4 address has its own full bucket.
  EXPECT_EQ(post("198.51.100.8:50000"), 400);
  // IPv6 addresses share the bucket of their /64.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(post("2001:db8:0:1::" + std::to_string(i + 1) + ":443"), 400) << i;
  // The low 64 bits differ but the /64 prefix matches, so this shares the emptied bucket.
  EXPECT_EQ(post("2001:db8:0:1::ffff:443"), 429);
  // A different /64 prefix gets a fresh bucket.
  EXPECT_EQ(post("2001:db8:0:2::1:443"), 400);

  *now += std::chrono::milliseconds(500);  // one registration back
  // Half a second at 2 per second restores one token, so one valid registration passes and the
  // next request is refused.
  EXPECT_EQ(post("198.51.100.7:50001", registration({"http://localhost/cb"})), 201);
  EXPECT_EQ(post("198.51.100.7:50002"), 429);
  // Only that registration was stored; every other request was refused before insertion.
  EXPECT_EQ(client_count(), 1);
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
