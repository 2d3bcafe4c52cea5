/*
 * Tests the Ostrum OAuth client helpers against a fake Ostrum. They cover URL joining, client
 * settings derived from configuration, and the authorization URL with its random state and PKCE
 * challenge. They also cover turning token responses into token sets, and both the
 * authorization-code and refresh grants. Grant tests post to the fake's token endpoint, then check
 * the parsed result together with the recorded request body and headers. Errors are compared as
 * message chains, outermost first, so both the wrapping text and each cause are fixed.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "db/secrets.hpp"
#include "ostrum_fixture.hpp"
#include "support/run_sync.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"

namespace quorlan_mcp::web::oauth_ostrum {
namespace {

using quorlan_test::FakeAnswer;
using quorlan_test::run_sync;
using testing::FakeOstrumTest;
using testing::kTokenTarget;
using testing::ostrum_config;

// Query or form pairs, not decoded.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const auto eq = piece.find('=');
    // Splits each piece at its first '='. For example "a=1&b=" gives (a,1) and (b,"").
    out.emplace_back(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    // The last piece has no '&' after it, so the loop ends there. A trailing '&' leaves the text
    // empty and ends it too.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// Keeps only the names, in order, so a test can check the order of the parameters.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> names;
  for (const auto& [name, value] : pairs) names.push_back(name);
  return names;
}

TEST(JoinOstrumUrl, ExactlyOneSlashBetweenBaseAndPath) {
  struct Case {
    std::string base, path, joined;
  };
  const std::vector<Case> cases = {
      {"https://o.example", "api/x", "https://o.example/api/x"},
      {"https://o.example///", "///api/x", "https://o.example/api/x"},
      {"https://o.example/hub/", "api/x", "https://o.example/hub/api/x"},
      {"", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_ostrum_url(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

TEST(OstrumClientSettings, EndpointsFromIssuerAndRedirectFromPublicBase) {
  // Both issuers must give the same endpoints. One has upper case and an explicit port 443, the
  // other has extra trailing slashes.
  for (const std::string issuer : {"https://Ostrum.Example.com:443/hub", "https://ostrum.example.com/hub///"}) {
    auto config = ostrum_config(issuer);
    config.callback_base_url = "HTTP://LocalHost:8080//";
    const auto settings = ostrum_oauth_client(config);
    ASSERT_TRUE(settings) << settings.error().full_text();
    EXPECT_EQ(settings->auth_url, "https://ostrum.example.com/hub/api/rest/oauth2/auth") << issuer;
    EXPECT_EQ(settings->token_url, "https://ostrum.example.com/hub/api/rest/oauth2/token") << issuer;
    // The callback base is lowercased in scheme and host and its trailing slashes are dropped
    // before the fixed callback path is appended.
    EXPECT_EQ(settings->redirect_uri, "http://localhost:8080/oauth/ostrum/callback") << issuer;
    // client_id is taken unchanged from the configuration built by ostrum_config.
    EXPECT_EQ(settings->client_id, "qn-client");
  }
}

TEST(OstrumClientSettings, FirstUrlThatDoesNotParseNamesTheFailure) {
  struct Case {
    std::string issuer, public_base, message, cause;
  };
  // The auth URL is checked before the redirect. A bad issuer is therefore reported as the auth
  // URL, and the redirect is blamed only once the issuer parses. chain() yields the outer message
  // and then the parser's cause.
  const std::vector<Case> cases = {
      {"ostrum.example.com", "https://mcp.example.com", "invalid Ostrum auth URL", "relative URL without a base"},
      {"https://ostrum.example.com:99999", "https://mcp.example.com", "invalid Ostrum auth URL",
       "invalid port number"},
      {"https://ostrum.example.com", "not a url", "invalid Ostrum redirect URL", "relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto config = ostrum_config(c.issuer);
    config.callback_base_url = c.public_base;
    const auto settings = ostrum_oauth_client(config);
    ASSERT_FALSE(settings) << c.issuer;
    EXPECT_EQ(settings.error().chain(), (std::vector<std::string>{c.message, c.cause})) << c.issuer;
  }
}

TEST(OstrumAuthorizeUrl, ParametersInOrderWithStateAndS256Challenge) {
  auto config = ostrum_config("https://ostrum.example.com");
  // A scope containing a space shows the encoding: scopes are joined with spaces, which then
  // become '+', giving "offline_access+Quorlan+profile".
  config.scopes = {"offline_access", "Quorlan profile"};
  const auto request = ostrum_authorize_url(config);
  ASSERT_TRUE(request) << request.error().full_text();

  constexpr std::string_view kPrefix = "https://ostrum.example.com/api/rest/oauth2/auth?";
  ASSERT_TRUE(request->url.starts_with(kPrefix)) << request->url;
  const auto params = pairs_of(std::string_view(request->url).substr(kPrefix.size()));
  // The parameters must appear in exactly this order, with scope last.
  EXPECT_EQ(names_of(params), (std::vector<std::string>{"response_type", "client_id", "state", "code_challenge",
                                                        "code_challenge_method", "redirect_uri", "scope"}));
  std::map<std::string, std::string> by_name(params.begin(), params.end());
  EXPECT_EQ(by_name["response_type"], "code");
  EXPECT_EQ(by_name["client_id"], "qn-client");
  EXPECT_EQ(by_name["state"], request->state);
  EXPECT_EQ(by_name["code_challenge"], pkce_s256_challenge(request->pkce_verifier));
  EXPECT_EQ(by_name["code_challenge_method"], "S256");
  // The redirect URI is percent-encoded, with ':' and '/' escaped.
  EXPECT_EQ(by_name["redirect_uri"], "https%3A%2F%2Fmcp.example.com%2Foauth%2Fostrum%2Fcallback");
  EXPECT_EQ(by_name["scope"], "offline_access+Quorlan+profile");

  // Unpadded URL-safe base64 of 16 bytes is 22 characters, since 128 bits / 6 rounds up to 22. For
  // the 32-byte verifier it is 43 characters.
  EXPECT_EQ(request->state.size(), 22u);
  EXPECT_EQ(common::base64_decode(request->state, common::Base64Form::url)->size(), 16u);
  EXPECT_EQ(request->pkce_verifier.size(), 43u);
  EXPECT_EQ(common::base64_decode(request->pkce_verifier, common::Base64Form::url)->size(), 32u);

  // A second URL from the same configuration must bring a new state and a new verifier.
  const auto again = ostrum_authorize_url(config).value();
  EXPECT_NE(again.state, request->state);
  EXPECT_NE(again.pkce_verifier, request->pkce_verifier);
}

TEST(OstrumAuthorizeUrl, NoScopeParameterWithoutScopes) {
  auto config = ostrum_config("https://ostrum.example.com");
  config.scopes = {};
  const auto url = ostrum_authorize_url(config).value().url;
  // With no scopes the scope pair is left out entirely, so redirect_uri ends the query.
  EXPECT_EQ(url.find("scope="), std::string::npos) << url;
  EXPECT_TRUE(url.ends_with("&redirect_uri=https%3A%2F%2Fmcp.example.com%2Foauth%2Fostrum%2Fcallback")) << url;
}

TEST(OstrumAuthorizeUrl, FailsLikeTheSettings) {
  // A relative issuer fails while the settings are built, and the authorize URL passes on that
  // same error.
  const auto request = ostrum_authorize_url(ostrum_config("relative/issuer"));
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error().message(), "invalid Ostrum auth URL");
}

TEST(PkceChallenge, Base64UrlOfTheSha256OfTheVerifierText) {
  // A fixed input and output pin the encoding: the URL-safe alphabet ('-' and '_' appear) and no
  // '=' padding.
  EXPECT_EQ(pkce_s256_challenge("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(TokenSet, FromResponse) {
  const OstrumTokenResponse full{.access_token = "a", .token_type = "Bearer", .expires_in = 3600,
                                 .refresh_token = "r", .scope = ""};
  // expires_at is the given now plus expires_in: 1000 + 3600 = 4600.
  const auto set = token_set_from_response(full, 1000);
  EXPECT_EQ(set.access_token, "a");
  EXPECT_EQ(set.refresh_token, "r");
  EXPECT_EQ(set.expires_at, 4600);
  EXPECT_EQ(set.scope, "") << "an empty scope stays present";

  const auto bare = token_set_from_response({.access_token = "a", .token_type = "bearer", .expires_in = {},
                                             .refresh_token = {}, .scope = {}},
                                            1000);
  // Optional fields that were absent stay absent. Without expires_in no expiry can be computed.
  EXPECT_FALSE(bare.expires_at);
  EXPECT_FALSE(bare.refresh_token);
  EXPECT_FALSE(bare.scope);
}

class CodeExchange : public FakeOstrumTest {};

TEST_F(CodeExchange, PublicClientSendsItsIdInTheBody) {
  ostrum.on("POST", kTokenTarget,
            FakeAnswer::json(R"({"access_token":"at","token_type":"Bearer","expires_in":60,"refresh_token":"rt",)"
                             R"("scope":"offline_access other","unknown":{}})"));
  // The exchange stamps expiry with its own clock, so the test brackets it between before + 60 and
  // the time after the call + 60.
  const std::int64_t before = db::now_unix();
  const auto set = run_sync(exchange_ostrum_code(config, *http, "the code/+", "verifier~1"));
  ASSERT_TRUE(set) << set.error().full_text();
  EXPECT_EQ(set->access_token, "at");
  EXPECT_EQ(set->refresh_token, "rt");
  EXPECT_EQ(set->scope, "offline_access other");
  ASSERT_TRUE(set->expires_at);
  EXPECT_GE(*set->expires_at, before + 60);
  EXPECT_LE(*set->expires_at, db::now_unix() + 60);

  const auto request = token_request();
  // The body is form-encoded in a fixed order: space becomes '+', '/' and '+' are percent-escaped,
  // and '~' stays. A client with no secret puts client_id in the body and sends no Authorization
  // header.
  EXPECT_EQ(request.body,
            "grant_type=authorization_code&code=the+code%2F%2B&code_verifier=verifier~1&client_id=qn-client"
            "&redirect_uri=https%3A%2F%2Fmcp.example.com%2Foauth%2Fostrum%2Fcallback");
  EXPECT_EQ(request.header_count("Authorization"), 0u);
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(CodeExchange, ConfidentialClientUsesBasicWithEncodedCredentials) {
  // With a secret, the id and the secret are each form-encoded, joined with ':' and base64 encoded
  // into a Basic header. client_id then leaves the body.
  config.client_id = "qn client";
  config.client_secret = "s:cr\xc3\xa9t";
  ostrum.on("POST", kTokenTarget, FakeAnswer::json(R"({"access_token":"at","token_type":"bearer"})"));
  ASSERT_TRUE(run_sync(exchange_ostrum_code(config, *http, "c", "v")));

  const auto request = token_request();
  EXPECT_EQ(request.header("Authorization"), "Basic " + common::base64_encode("qn+client:s%3Acr%C3%A9t"));
  EXPECT_EQ(request.body, "grant_type=authorization_code&code=c&code_verifier=v"
                          "&redirect_uri=https%3A%2F%2Fmcp.example.com%2Foauth%2Fostrum%2Fcallback");
}

TEST_F(CodeExchange, SettingsErrorComesUnwrappedBeforeAnythingIsSent) {
  // "::" is not a valid redirect URL. The settings error comes back itself, not wrapped as an
  // exchange failure, and nothing is sent.
  config.callback_base_url = "::";
  const auto set = run_sync(exchange_ostrum_code(config, *http, "c", "v"));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "invalid Ostrum redirect URL");
  EXPECT_TRUE(ostrum.requests().empty());
}

TEST_F(CodeExchange, FailedAnswersAreDescribed) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    std::string description;
  };
  // html has status 200 and a valid token body, so only its content type can fail it. untyped has
  // a JSON type in unusual case and is expected to succeed.
  FakeAnswer html = FakeAnswer::text(200, R"({"access_token":"at","token_type":"bearer"})");
  html.content_type = "Text/HTML; charset=\"utf-8\"";
  FakeAnswer untyped = FakeAnswer::json(R"({"access_token":"at","token_type":"bearer"})");
  untyped.content_type = "APPLICATION/JSON;charset=UTF-8";
  // Each answer maps to one description. Error bodies give code, description and uri. A non-200
  // status without an error field, a non-JSON body, or an answer without access_token or with a
  // negative lifetime cannot be parsed. Empty error bodies, including the unfollowed redirect,
  // empty success bodies and non-JSON content types are "Other error". A cut body is a request
  // failure.
  const std::vector<Case> cases = {
      {"error with description and uri",
       FakeAnswer::json(R"({"error":"invalid_grant","error_description":"Code used","error_uri":"https://e/x"})", 400),
       "Server returned error response: invalid_grant: Code used (see https://e/x)"},
      {"bare error code", FakeAnswer::json(R"({"error":"invalid_client"})", 401),
       "Server returned error response: invalid_client"},
      {"created is not OK", FakeAnswer::json(R"({"access_token":"at","token_type":"bearer"})", 201),
       "Failed to parse server response"},
      {"error without body", FakeAnswer::text(500, ""), "Other error: server returned empty error response"},
      {"error body not JSON", FakeAnswer::text(502, "<html>"), "Failed to parse server response"},
      {"redirect not followed", FakeAnswer::redirect("/elsewhere"),
       "Other error: server returned empty error response"},
      {"wrong content type", html,
       "Other error: unexpected response Content-Type: \"Text/HTML; charset=\\\"utf-8\\\"\", should be "
       "`application/json`"},
      {"empty body", FakeAnswer::json(""), "Other error: server returned empty response body"},
      {"not a token answer", FakeAnswer::json(R"({"token_type":"bearer"})"), "Failed to parse server response"},
      {"negative lifetime", FakeAnswer::json(R"({"access_token":"a","token_type":"b","expires_in":-1})"),
       "Failed to parse server response"},
      {"body broken off", FakeAnswer::cut_body(R"({"access_token":"at","token_type":"bearer"})"), "Request failed"},
  };
  for (const auto& c : cases) {
    ostrum.on("POST", kTokenTarget, c.answer);
    const auto set = run_sync(exchange_ostrum_code(config, *http, "c", "v"));
    ASSERT_FALSE(set) << c.name;
    // Each failure is a single message: the description is appended to the exchange's wrapper,
    // with no separate cause in the chain.
    EXPECT_EQ(set.error().chain(),
              std::vector<std::string>{"Ostrum authorization-code exchange failed: " + c.description})
        << c.name;
  }

  ostrum.on("POST", kTokenTarget, untyped);
  EXPECT_TRUE(run_sync(exchange_ostrum_code(config, *http, "c", "v"))) << "media type compared without case";
  // Clearing the type sends the answer with no Content-Type at all.
  untyped.content_type.clear();
  ostrum.on("POST", kTokenTarget, untyped);
  EXPECT_TRUE(run_sync(exchange_ostrum_code(config, *http, "c", "v")))
      << "an answer without Content-Type is read as JSON";
}

TEST_F(CodeExchange, OstrumThatCannotBeReachedIsARequestFailure) {
  // Nothing listens on port 1, and an ftp URL is not sent either. Both end as a bare request
  // failure.
  for (const std::string issuer : {"http://127.0.0.1:1", "ftp://127.0.0.1:1"}) {
    config.issuer = issuer;
    const auto set = run_sync(exchange_ostrum_code(config, *http, "c", "v"));
    ASSERT_FALSE(set) << issuer;
    EXPECT_EQ(set.error().chain(),
              std::vector<std::string>{"Ostrum authorization-code exchange failed: Request failed"})
        << issuer;
  }
}

// A token answer past the size cap fails both grants as a failed request, with the
// limit beneath; the answer is asked for once.
TEST_F(CodeExchange, TokenAnswersPastTheCapFailBothGrants) {
  const std::string limit = "Ostrum's answer is larger than the 1048576-byte limit; reading was stopped";
  // endless streams without end, and announcing declares 2 MiB; both are past the 1048576-byte
  // cap.
  for (const auto& answer : {FakeAnswer::endless(), FakeAnswer::announcing(2 * 1024 * 1024)}) {
    ostrum.on("POST", kTokenTarget, answer);
    // Clearing the requests first lets the count show that each grant asked once.
    ostrum.clear_requests();
    const auto code = run_sync(exchange_ostrum_code(config, *http, "c", "v"));
    ASSERT_FALSE(code);
    // Unlike the other failures, the chain here has a cause beneath the wrapper: the limit text.
    EXPECT_EQ(code.error().chain(),
              (std::vector<std::string>{"Ostrum authorization-code exchange failed: Request failed", limit}));
    const auto refresh = run_sync(ostrum_refresh_grant(config, *http, "r"));
    ASSERT_FALSE(refresh);
    EXPECT_EQ(refresh.error().chain(), (std::vector<std::string>{"Ostrum token refresh failed: Request failed", limit}));
    EXPECT_EQ(ostrum.count("POST", kTokenTarget), 2u);
  }
}

class RefreshGrant : public FakeOstrumTest {};

TEST_F(RefreshGrant, SendsGrantAndTokenOnlyAndReturnsTheAnswerAsIs) {
  ostrum.on("POST", kTokenTarget, FakeAnswer::json(R"({"access_token":"new","token_type":"bearer"})"));
  // The space in "old refresh" is form-encoded as '+'.
  const auto set = run_sync(ostrum_refresh_grant(config, *http, "old refresh"));
  ASSERT_TRUE(set) << set.error().full_text();
  EXPECT_EQ(set->access_token, "new");
  EXPECT_FALSE(set->refresh_token);
  EXPECT_FALSE(set->expires_at);
  // Only grant_type, refresh_token and the public client's client_id are sent, with no
  // redirect_uri or verifier. A refresh_token or expiry missing from the answer stays missing.
  EXPECT_EQ(token_request().body, "grant_type=refresh_token&refresh_token=old+refresh&client_id=qn-client");
}

TEST_F(RefreshGrant, FailureIsWrappedAsRefreshFailure) {
  ostrum.on("POST", kTokenTarget,
            FakeAnswer::json(R"({"error":"invalid_grant","error_description":"Token expired"})", 400));
  const auto set = run_sync(ostrum_refresh_grant(config, *http, "r"));
  ASSERT_FALSE(set);
  // The description is the same as for the code exchange, under the refresh wrapper.
  EXPECT_EQ(set.error().chain(), std::vector<std::string>{
                                     "Ostrum token refresh failed: Server returned error response: invalid_grant: "
                                     "Token expired"});
}

}  // namespace
}  // namespace quorlan_mcp::web::oauth_ostrum
