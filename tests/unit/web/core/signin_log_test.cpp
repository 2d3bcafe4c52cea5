// A whole sign-in through web::router on a real socket with every log event kept
// (trace level): registration, the authorization request and its Ostrum detour, the
// callback with Ostrum's code and state, consent with its anti-forgery value, the
// code exchange, a refresh, an MCP session opened and closed with the bearer token,
// and a refused bearer token. None of the secrets that pass may show in the log.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json/value.hpp"
#include "common/log_setup.hpp"
#include "common/percent.hpp"
#include "db/store.hpp"
#include "fakes/fake_tracker.hpp"
#include "http_harness.hpp"
#include "mcp/session_fingerprint.hpp"
#include "support/temp_dir.hpp"
#include "unit/db/db_fixture.hpp"
#include "web/form_guard.hpp"
#include "web/http/request.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"
#include "web/service.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web::testing {
namespace {

using db::testing::must;
using quorlan_test::FakeAnswer;

constexpr std::string_view kRedirectUri = "http://127.0.0.1:7777/cb";
// Each of these values is at least eight characters long and goes into the secrets map below, so
// any trace of it in the captured log fails the test; the redirect URI above is not a secret and
// is not checked.
constexpr std::string_view kOstrumCode = "ostrum-code-4f9a1c";
constexpr std::string_view kClientState = "client-state-77d0e3";
constexpr std::string_view kVerifier = "verifier-b5c81e0f2a9d4c7e6b3a1f0e9d8c7b6a5f4e3d2c";
constexpr std::string_view kOstrumAccess = "ostrum-access-61be0a";
constexpr std::string_view kOstrumRefresh = "ostrum-refresh-93c2dd";
constexpr std::string_view kForgedBearer = "forged-bearer-0c7a55";

// Derives the S256 PKCE challenge as the SHA-256 of the verifier's bytes in URL-safe base64, so
// the later /token exchange that sends kVerifier matches the challenge sent to /authorize.
std::string challenge_of(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return common::base64_encode(digest, common::Base64Form::url);
}

// The decoded value of a query parameter of a URL or target.
std::string query_param(const std::string& url, const std::string& name) {
  // Everything after the first '?' is parsed as form-encoded pairs and the first pair with the
  // name wins; with no query or no such name the result is empty, which the test checks with
  // ASSERT_FALSE.
  const auto question = url.find('?');
  if (question == std::string::npos) return {};
  for (const auto& [n, v] : http::parse_urlencoded(url.substr(question + 1)))
    if (n == name) return v;
  return {};
}

// The session cookie value that an answer sets.
std::string cookie_set_by(const Reply& reply) {
  // Only the set-cookie header returned by get is read, and only if it names the session cookie;
  // with no ';' the find gives npos, and npos minus the prefix length still exceeds what remains,
  // so substr takes the value to the end.
  const auto header = reply.headers.get("set-cookie");
  if (!header) return {};
  const std::string text(*header);
  const std::string prefix = std::string(signin::SESSION_COOKIE) + "=";
  if (!text.starts_with(prefix)) return {};
  return text.substr(prefix.size(), text.find(';') - prefix.size());
}

// &amp; is replaced last so that text such as &amp;lt; becomes &lt; and not <; each search resumes
// just past the inserted character, so replaced text is not scanned again.
std::string html_unescape(std::string text) {
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#x27;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, plain] : entities)
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + plain.size()))
      text.replace(at, entity.size(), plain);
  return text;
}

// The hidden inputs of the consent form, in page order.
std::vector<std::pair<std::string, std::string>> hidden_inputs(const std::string& page) {
  // The pattern fixes the attribute order and quoting; a hidden input written any other way is not
  // matched, and its field is left out of the consent built from this list.
  static const std::regex input(R"re(<input type="hidden" name="([^"]*)" value="([^"]*)">)re");
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it)
    out.emplace_back(html_unescape((*it)[1]), html_unescape((*it)[2]));
  return out;
}

// Builds an AppState whose Ostrum endpoints point at a fake tracker, with a fresh SQLite store in
// a temporary directory and alice on the allowlist, and serves router(state) on a TestServer.
class SignInLog : public ::testing::Test {
 protected:
  SignInLog() {
    auto state = std::make_shared<AppState>();
    state->ostrum.issuer = ostrum.base_url() + "/";
    state->ostrum.client_id = "qn-client";
    state->ostrum.callback_base_url = "http://localhost";
    state->ostrum.scopes = {"offline_access"};
    state->ostrum_http = must(oauth_ostrum::OstrumHttp::create());
    state->tracker_base_url = ostrum.base_url();
    state->public_base_url = "http://localhost";
    state->pool = must(db::connect("sqlite://" + (dir.path() / "signin.db").string()));
    // The keys are filled with fixed bytes; they are not in the secrets map, so the log is not
    // searched for them.
    state->master_key.fill(7);
    state->session_key.fill(9);
    // alice is the login in the fake users/me answer below, so this entry lets the callback sign
    // her in.
    must(db::add_allowlist_entry(state->pool, "alice", std::nullopt));
    // The fake token endpoint hands out kOstrumAccess and kOstrumRefresh, so these upstream tokens
    // pass through the server and must not reach its log.
    ostrum.on("POST", "/api/rest/oauth2/token",
              FakeAnswer::json(R"({"access_token":")" + std::string(kOstrumAccess) +
                               R"(","token_type":"Bearer","expires_in":3600,"refresh_token":")" +
                               std::string(kOstrumRefresh) + R"(","scope":"offline_access"})"));
    // The fake matches this target exactly, including the percent-encoded comma in the fields
    // list.
    ostrum.on("GET", "/api/rest/users/me?fields=id%2Clogin%2Cname%2Cemail",
              FakeAnswer::json(R"({"id":"ost-1","login":"alice","name":"Alice","email":"alice@example.test"})"));
    server = std::make_unique<TestServer>(router(state), 2);
  }

  // The session cookie is sent only when one is given, under the same name the router uses in
  // set-cookie.
  Reply get(const std::string& target, const std::string& cookie = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", std::string(signin::SESSION_COOKIE) + "=" + cookie);
    return fetch(server->port(), "GET", target, headers);
  }
  Reply post(const std::string& target, const std::string& type, const std::string& body,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Content-Type is appended after any caller headers; the list is taken by value and moved into
    // fetch.
    headers.emplace_back("Content-Type", type);
    return fetch(server->port(), "POST", target, std::move(headers), body);
  }

  // Declared before server, so the directory and the fake exist when the constructor uses them and
  // are destroyed only after the server.
  quorlan_test::TempDir dir;
  quorlan_test::FakeTracker ostrum;
  std::unique_ptr<TestServer> server;
};

TEST_F(SignInLog, TraceLogOfAWholeSignInHoldsNoSecret) {
  // Captures every log line at trace level from here to the end of the test.
  log::CapturedLines captured("trace");
  // Labels each secret; values learned during the flow are added as they appear, and the label
  // names the one found if a value shows up in the log.
  std::map<std::string, std::string> secrets = {
      {"Ostrum code", std::string(kOstrumCode)},       {"client state", std::string(kClientState)},
      {"PKCE verifier", std::string(kVerifier)},       {"Ostrum access token", std::string(kOstrumAccess)},
      {"Ostrum refresh token", std::string(kOstrumRefresh)}, {"refused bearer token", std::string(kForgedBearer)},
  };

  const Reply registered =
      post("/register", "application/json", R"({"redirect_uris":[")" + std::string(kRedirectUri) + R"("]})");
  ASSERT_EQ(registered.status, 201) << registered.body;
  const std::string client_id = (*json::parse(registered.body))["client_id"].get<std::string>();

  const std::string authorize = "/authorize?response_type=code&client_id=" + client_id + "&redirect_uri=" +
                                percent::form_encode(kRedirectUri) + "&code_challenge=" + challenge_of(kVerifier) +
                                "&code_challenge_method=S256&state=" + std::string(kClientState) +
                                "&scope=offline_access";
  // Without a session cookie the authorize request is redirected to Ostrum; the state in that
  // location and the pending-session cookie this reply sets become secrets too.
  const Reply detour = get(authorize);
  ASSERT_EQ(detour.status, 302) << detour.body;
  const std::string ostrum_state = query_param(std::string(detour.headers.get("location").value_or("")), "state");
  ASSERT_FALSE(ostrum_state.empty());
  secrets["Ostrum state"] = ostrum_state;
  secrets["pending session cookie"] = cookie_set_by(detour);

  // The callback carries the Ostrum code and the detour's state together with the pending cookie;
  // its reply sets a new cookie for the signed-in session.
  const Reply back = get("/oauth/ostrum/callback?code=" + std::string(kOstrumCode) + "&state=" + ostrum_state,
                         secrets["pending session cookie"]);
  ASSERT_EQ(back.status, 302) << back.body;
  const std::string cookie = cookie_set_by(back);
  ASSERT_FALSE(cookie.empty());
  secrets["signed-in session cookie"] = cookie;

  // Consent: the page's own form, submitted as a browser would.
  const Reply page = get(authorize, cookie);
  ASSERT_EQ(page.status, 200) << page.body;
  // Fields that echo the authorization request are not added by name here; every other non-empty
  // hidden value is, including the anti-forgery field.
  const std::set<std::string> request_fields = {"response_type", "client_id", "redirect_uri", "code_challenge",
                                                "code_challenge_method", "state", "scope"};
  std::string consent = "/authorize?";
  for (const auto& [name, value] : hidden_inputs(page.body)) {
    consent += percent::form_encode(name) + "=" + percent::form_encode(value) + "&";
    if (!request_fields.contains(name) && !value.empty()) secrets["consent form field " + name] = value;
  }
  // The loop leaves a trailing '&', so appending consent=granted last keeps the query well-formed.
  consent += "consent=granted";
  // Stops the test if the page carried no anti-forgery field, since the consent would then be sent
  // without it.
  ASSERT_TRUE(secrets.contains("consent form field " + std::string(kFormGuardField))) << page.body;
  const Reply granted = get(consent, cookie);
  ASSERT_EQ(granted.status, 302) << granted.body;
  const std::string code = query_param(std::string(granted.headers.get("location").value_or("")), "code");
  ASSERT_FALSE(code.empty());
  secrets["authorization code"] = code;

  // The exchange must repeat the registered redirect URI and send the verifier whose challenge
  // went to /authorize.
  const Reply exchanged = post("/token", "application/x-www-form-urlencoded",
                               "grant_type=authorization_code&code=" + code + "&client_id=" + client_id +
                                   "&code_verifier=" + std::string(kVerifier) +
                                   "&redirect_uri=" + percent::form_encode(kRedirectUri));
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  const json::Value pair = *json::parse(exchanged.body);
  secrets["access token"] = pair["access_token"].get<std::string>();
  secrets["refresh token"] = pair["refresh_token"].get<std::string>();

  // Refreshing with the first refresh token returns a new pair, and both of its tokens are added
  // as secrets.
  const Reply refreshed = post("/token", "application/x-www-form-urlencoded",
                               "grant_type=refresh_token&refresh_token=" + secrets["refresh token"] +
                                   "&client_id=" + client_id);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const json::Value rotated = *json::parse(refreshed.body);
  const std::string bearer = "Bearer " + rotated["access_token"].get<std::string>();
  secrets["rotated access token"] = rotated["access_token"].get<std::string>();
  secrets["rotated refresh token"] = rotated["refresh_token"].get<std::string>();

  // Opens an MCP session with the rotated access token as bearer; the Accept header lists both
  // JSON and the event stream.
  const Reply opened = post("/mcp", "application/json",
                            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                            R"("capabilities":{},"clientInfo":{"name":"log-test","version":"1"}}})",
                            {{"Authorization", bearer}, {"Accept", "application/json, text/event-stream"}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string session_id(opened.headers.get("mcp-session-id").value_or(""));
  ASSERT_FALSE(session_id.empty());
  secrets["MCP session id"] = session_id;
  const Reply closed = fetch(server->port(), "DELETE", "/mcp", {{"Authorization", bearer}, {"Mcp-Session-Id", session_id}});
  EXPECT_EQ(closed.status, 200);
  // A made-up bearer token must be refused with 401, and since it is in the secrets map, the
  // refusal log may not echo it.
  EXPECT_EQ(post("/mcp", "application/json", "{}", {{"Authorization", "Bearer " + std::string(kForgedBearer)}}).status,
            401);
  // Stopping the server and waiting for it before reading the capture gives its threads time to
  // finish writing their lines.
  server->stop();
  ASSERT_TRUE(server->wait_stopped(10000));

  const auto lines = captured.lines();
  std::string all;
  for (const auto& line : lines) all += line;
  for (const auto& [what, secret] : secrets) {
    // A value under eight characters stops the test with its label: an empty one, such as a
    // missing cookie, would be found at position 0 of any text, and a short one could match
    // unrelated text.
    ASSERT_GE(secret.size(), 8u) << what;
    EXPECT_EQ(all.find(secret), std::string::npos) << what << " is in the log:\n" << all;
  }

  // The log still tells the story: targets with their parameter names, the session
  // by its fingerprint, the refused bearer token.
  EXPECT_TRUE(captured.contains("uri=/oauth/ostrum/callback?code=[redacted]&state=[redacted] ")) << all;
  // Parameter names stay in the logged target while every value is replaced by [redacted], even
  // for fields that are not secret, such as response_type.
  EXPECT_TRUE(captured.contains("uri=/authorize?response_type=[redacted]&client_id=[redacted]&redirect_uri=[redacted]"))
      << all;
  // The session is logged by its fingerprint rather than its id, which is why the id can stay in
  // the secrets map.
  const std::string fingerprint = mcp::session_fingerprint(session_id);
  EXPECT_TRUE(captured.contains("session started session=" + fingerprint)) << all;
  EXPECT_TRUE(captured.contains("session deleted session=" + fingerprint)) << all;
  EXPECT_TRUE(captured.contains("rejecting unauthenticated /mcp request")) << all;
}

}  // namespace
}  // namespace quorlan_mcp::web::testing
