// Resource indicators at /authorize and /token: a token is issued only for this
// service, named by its base URL or its MCP endpoint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "web/oauth_as/resource_indicator.hpp"
#include "web/responses.hpp"
#include "web_fixture.hpp"

namespace quorlan_mcp::web::testing {
namespace {

// The challenge below is the S256 transform of this verifier, so an exchange that presents
// kVerifier passes PKCE for any code stored with kChallenge.
constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
// An authorization request from client-a with a percent-encoded redirect URI and state s1; the
// resource parameters of each case are appended after it.
constexpr std::string_view kAuthorize =
    "/authorize?response_type=code&client_id=client-a&redirect_uri=http%3A%2F%2F127.0.0.1%3A7777%2Fcb"
    "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256&state=s1";

using Resources = std::vector<std::string>;

// Gives one &resource= pair per entry, each value percent-encoded, so several resources arrive as
// a repeated parameter and an empty list adds nothing at all.
std::string resource_params(const Resources& resources) {
  std::string out;
  for (const auto& resource : resources) out += "&resource=" + percent_encode_unreserved(resource);
  return out;
}

class ResourceIndicator : public WebTest {
 protected:
  // One signed-in user and one registered client serve every case of a test.
  ResourceIndicator() {
    user_ = make_user("ostrum-1");
    make_client("client-a");
  }

  http::Response authorize(const Resources& resources) {
    return get(std::string(kAuthorize) + resource_params(resources), signed_in_cookie(user_));
  }

  // A fresh code of client-a exchanged with these resources; the code itself is
  // left in `code`.
  http::Response exchange(const Resources& resources, std::string& code) {
    // Numbering the codes (code-1, code-2, …) keeps each case's code distinct. The row is written
    // straight into the store with a 600-second lifetime and no scope, so the exchange does not
    // depend on the outcome of /authorize.
    code = "code-" + std::to_string(++codes_);
    must(db::insert_authorization_code(pool(), db::hash_token(code), "client-a", user_, kRedirectUri, kChallenge,
                                       std::nullopt, db::now_unix() + 600));
    // Only the appended resource parameters can make this request fail, because the base body
    // matches the stored code exactly.
    return post_form("/token", exchange_body(code) + resource_params(resources));
  }

  // A live refresh token rotated with these resources.
  http::Response refresh(const Resources& resources) {
    std::string code;
    // The pair comes from an exchange without resources, so a refusal here comes from the refresh
    // grant itself and is not inherited from the code.
    const http::Response pair = exchange({}, code);
    const std::string token = (*json::parse(pair.body))["refresh_token"].get<std::string>();
    return post_form("/token",
                     "grant_type=refresh_token&client_id=client-a&refresh_token=" + token + resource_params(resources));
  }

  // Its redirect_uri and verifier match what exchange() stores with the code.
  static std::string exchange_body(const std::string& code) {
    return "grant_type=authorization_code&code=" + code + "&client_id=client-a&code_verifier=" +
           std::string(kVerifier) + "&redirect_uri=" + std::string(kRedirectUri);
  }

  std::int64_t user_ = 0;
  // Counter that gives each code made by exchange() a new name.
  int codes_ = 0;
};

TEST_F(ResourceIndicator, OnlyThisServiceIsAcceptedAtBothEndpoints) {
  // The service's public base URL is https://mcp.example.test.
  const struct {
    // Accepted cases: no resource, the base URL or its /mcp endpoint with or without one trailing
    // slash, a scheme and host in any case, and the default port written out. Refused cases:
    // another host, path, path case, port or scheme, a double slash, a query, a fragment, a
    // relative or empty value, and any list that holds one foreign resource.
    Resources resources;
    bool accepted;
  } cases[] = {
      {{}, true},
      {{"https://mcp.example.test"}, true},
      {{"https://mcp.example.test/"}, true},
      {{"https://mcp.example.test/mcp"}, true},
      {{"https://mcp.example.test/mcp/"}, true},
      {{"HTTPS://MCP.Example.Test:443/mcp"}, true},  // the same URL
      {{"https://mcp.example.test/", "https://mcp.example.test/mcp"}, true},
      {{"https://other.example.test/mcp"}, false},
      {{"https://mcp.example.test/other"}, false},
      {{"https://mcp.example.test/MCP"}, false},
      {{"https://mcp.example.test//"}, false},
      {{"https://mcp.example.test/mcp//"}, false},
      {{"http://mcp.example.test/mcp"}, false},
      {{"https://mcp.example.test:8443/mcp"}, false},
      {{"https://mcp.example.test/mcp?x=1"}, false},
      {{"https://mcp.example.test/mcp#part"}, false},
      {{"https://evil.example/mcp"}, false},
      {{"/mcp"}, false},
      {{""}, false},
      {{"https://mcp.example.test/mcp", "https://evil.example/mcp"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(resource_params(c.resources));

    // Every case runs against /authorize, the code exchange and the refresh grant.
    const http::Response authorized = authorize(c.resources);
    if (c.accepted) {
      EXPECT_EQ(authorized.status, 200) << authorized.body;  // the consent page
      for (const auto& resource : c.resources)
        EXPECT_NE(authorized.body.find(R"(name="resource" value=")" + resource + "\""), std::string::npos);
    } else {
      EXPECT_EQ(authorized.status, 302);
      // The redirect URI itself is valid, so the refusal goes back to the client as invalid_target
      // and keeps the state.
      EXPECT_EQ(location(authorized), "http://127.0.0.1:7777/cb?error=invalid_target&state=s1");
    }

    std::string code;
    const http::Response exchanged = exchange(c.resources, code);
    // Each refresh call starts its own chain from a fresh code, so earlier cases cannot affect it.
    const http::Response refreshed = refresh(c.resources);
    for (const http::Response* answer : {&exchanged, &refreshed}) {
      if (c.accepted) {
        EXPECT_EQ(answer->status, 200) << answer->body;
        continue;
      }
      // Both token grants refuse a foreign resource with the same JSON error.
      EXPECT_EQ(answer->status, 400);
      EXPECT_EQ(answer->headers.get("Content-Type"), "application/json");
      EXPECT_EQ(answer->body, R"({"error":"invalid_target","error_description":"the resource is not this server"})");
    }
    // A refused exchange leaves its code unused.
    if (!c.accepted) {
      // Without the resource parameters this body passes every check, so a 200 shows that the code
      // row was still unused.
      EXPECT_EQ(post_form("/token", exchange_body(code)).status, 200);
    }
  }
}

// A loopback base with its own port, as a local client meets it.
TEST(NamesThisService, BaseWithAPort) {
  // The base's explicit port is part of its identity. A trailing slash or /mcp on the same origin
  // is accepted; another port, or no port at all, is refused.
  EXPECT_TRUE(oauth_as::names_this_service("http://127.0.0.1:8080/", "http://127.0.0.1:8080"));
  EXPECT_TRUE(oauth_as::names_this_service("http://127.0.0.1:8080/mcp", "http://127.0.0.1:8080"));
  EXPECT_FALSE(oauth_as::names_this_service("http://127.0.0.1:8081/mcp", "http://127.0.0.1:8080"));
  EXPECT_FALSE(oauth_as::names_this_service("http://127.0.0.1/mcp", "http://127.0.0.1:8080"));
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
