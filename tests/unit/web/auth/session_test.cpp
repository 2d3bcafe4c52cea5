/*
 * Tests for signing and verifying browser session tokens, reading the session cookie from Cookie
 * headers, and building redirects that may set that cookie. A token is the url-form base64 of the
 * payload JSON, a dot, then the url-form base64 of the MAC that session_signature computes under a
 * 32-byte key. signed_raw builds tokens with a valid MAC over any payload, so verification can be
 * driven past the signature check into deserializing. The failure cases pin the order of checks:
 * the split at the first dot, then base64 decoding of each part, then the MAC comparison, and only
 * after a match the JSON.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/json/value.hpp"
#include "web/http/headers.hpp"
#include "web/http/response.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web::signin {
namespace {

// Filling every byte with one value gives keys that are reproducible and differ from each other
// when the fill byte differs, as 7 and 8 do below.
Key32 key_of(std::uint8_t fill) {
  Key32 key;
  key.fill(fill);
  return key;
}

// The key that every token here is signed and verified under unless a test passes another one.
const Key32 kKey = key_of(7);

// The payload is the text before the first dot; value() is taken unchecked, so the test relies on
// that part decoding.
std::string payload_json(const SessionToken& token) {
  return common::base64_decode(token.substr(0, token.find('.')), common::Base64Form::url).value();
}

// A token over any payload, correctly signed.
SessionToken signed_raw(std::string_view payload, const Key32& key = kKey) {
  // The MAC covers the raw payload bytes, not their base64 text, since tokens built this way pass
  // verify_session.
  const SessionMac mac = session_signature(key, payload);
  return common::base64_encode(payload, common::Base64Form::url) + "." +
         common::base64_encode(std::span<const unsigned char>(mac), common::Base64Form::url);
}

// A session without user_id must leave that key out of the JSON entirely; the quote inside
// ostrum_state comes back escaped and then round-trips unchanged.
TEST(SessionToken, PendingSessionRoundTripsWithoutUserId) {
  const BrowserSession pending{.ostrum_state = "st\"ate", .pkce_verifier = "ver", .return_to = "/admin", .user_id = {}};
  const SessionToken token = sign_session(pending, kKey).value();

  EXPECT_EQ(payload_json(token), R"({"ostrum_state":"st\"ate","pkce_verifier":"ver","return_to":"/admin"})");
  // A 32-byte MAC is 256 bits; at 6 bits per character that is 42.67, so unpadded base64 needs 43
  // characters.
  EXPECT_EQ(token.substr(token.find('.') + 1).size(), 43u);
  // No '=' anywhere shows that neither part carries base64 padding.
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(verify_session(token, kKey).value(), pending);
}

// user_id is written as a bare JSON number, sign included, and an absent return_to is left out
// rather than written as null.
TEST(SessionToken, SignedInSessionCarriesUserIdAsInteger) {
  const BrowserSession signed_in{.ostrum_state = "s", .pkce_verifier = "v", .return_to = {}, .user_id = -42};
  const SessionToken token = sign_session(signed_in, kKey).value();

  EXPECT_EQ(payload_json(token), R"({"ostrum_state":"s","pkce_verifier":"v","user_id":-42})");
  EXPECT_EQ(verify_session(token, kKey).value(), signed_in);
}

// Signing the same session under the same key twice gives the same token, and a key differing only
// in its fill byte fails with the mismatch text.
TEST(SessionToken, SigningIsDeterministicAndBoundToTheKey) {
  const BrowserSession session{.ostrum_state = "s", .pkce_verifier = "v", .return_to = {}, .user_id = 1};
  const SessionToken token = sign_session(session, kKey).value();
  EXPECT_EQ(sign_session(session, kKey).value(), token);

  const auto other = verify_session(token, key_of(8));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "session token signature mismatch");
}

// Verification must accept fields in any order, skip the unknown "extra" key, and read a null
// return_to as absent.
TEST(SessionToken, PayloadMayComeInAnyOrderWithUnknownKeysAndNulls) {
  const auto session =
      verify_session(signed_raw(R"({"user_id":5,"extra":[1],"return_to":null,"pkce_verifier":"v","ostrum_state":"s"})"),
                     kKey);
  // full_text is printed on failure so that the causes show, not only the outer message.
  ASSERT_TRUE(session) << session.error().full_text();
  EXPECT_EQ(*session, (BrowserSession{.ostrum_state = "s", .pkce_verifier = "v", .return_to = {}, .user_id = 5}));
}

TEST(SessionToken, VerificationFailuresInCheckOrder) {
  const SessionToken good = signed_raw(R"({"ostrum_state":"s","pkce_verifier":"v"})");
  const std::string payload = good.substr(0, good.find('.'));
  const std::string signature = good.substr(good.find('.') + 1);
  // Both decode cleanly but are not 32 bytes long; the cases expect them to fail as a plain
  // mismatch rather than with a length error of their own.
  const std::string mac31 = common::base64_encode(std::string(31, 'x'), common::Base64Form::url);
  const std::string mac33 = common::base64_encode(std::string(33, 'x'), common::Base64Form::url);

  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  // "ab" carries 12 bits, of which one byte uses 8; the remaining 4 bits are not zero, so a strict
  // decoder refuses it. "abcde" leaves one character over, which can never decode, and '+' is
  // outside the url alphabet. The second dot stays in the signature part, because the split
  // happens at the first dot.
  const std::vector<Case> cases = {
      {"no dot", payload + signature, "malformed session token: missing signature"},
      {"empty token", "", "malformed session token: missing signature"},
      {"second dot", good + ".x", "session token signature is not valid base64url"},
      {"padded payload", payload + "=." + signature, "session token payload is not valid base64url"},
      {"foreign character in payload", "ab+c." + signature, "session token payload is not valid base64url"},
      {"dangling character", "abcde." + signature, "session token payload is not valid base64url"},
      {"leftover bits", "ab." + signature, "session token payload is not valid base64url"},
      {"padded signature", payload + "." + signature + "=", "session token signature is not valid base64url"},
      {"31-byte signature", payload + "." + mac31, "session token signature mismatch"},
      {"33-byte signature", payload + "." + mac33, "session token signature mismatch"},
      {"payload altered",
       common::base64_encode(R"({"ostrum_state":"t","pkce_verifier":"v"})", common::Base64Form::url) + "." + signature,
       "session token signature mismatch"},
  };
  // Each case must fail with exactly its own message; the case name is attached to every
  // assertion.
  for (const auto& c : cases) {
    const auto result = verify_session(c.token, kKey);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.error) << c.name;
  }
}

// Each payload carries a valid MAC, so the failure comes from deserializing, which reports one
// fixed message with a single cause that holds the detail.
TEST(SessionToken, SignedPayloadThatIsNoSessionFailsDeserializing) {
  struct Case {
    std::string payload;
    std::string cause_part;
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `ostrum_state`"},
      {R"({"ostrum_state":"s"})", "missing field `pkce_verifier`"},
      {R"({"ostrum_state":"s","ostrum_state":"t","pkce_verifier":"v"})", "duplicate field `ostrum_state`"},
      {R"("text")", "expected struct BrowserSession"},
      {"not json", ""},
  };
  // The empty cause_part for "not json" is found at position 0 of any text, so that case checks
  // only that there is exactly one cause.
  for (const auto& c : cases) {
    const auto result = verify_session(signed_raw(c.payload), kKey);
    ASSERT_FALSE(result) << c.payload;
    EXPECT_EQ(result.error().message(), "deserializing browser session") << c.payload;
    ASSERT_EQ(result.error().causes().size(), 1u) << c.payload;
    EXPECT_NE(result.error().causes()[0].find(c.cause_part), std::string::npos) << result.error().full_text();
  }
}

// The first qn_mcp_session wins; spaces and tabs around the name and the value are trimmed; the
// value may itself contain '='; an empty value is still found. A name with no '=', a different
// case or a longer name does not match, and a control byte or a byte at or above 0x7f anywhere in
// the header makes the whole header yield nothing, wherever the session cookie stands.
TEST(SessionCookie, FindsTheFirstSessionCookieInOneHeaderValue) {
  struct Case {
    std::string header;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {"qn_mcp_session=abc", "abc"},
      {"other=1; qn_mcp_session = abc ; qn_mcp_session=second", "abc"},
      {"a=1;\tqn_mcp_session=\tx.y\t", "x.y"},
      {"qn_mcp_session=a=b", "a=b"},
      {"qn_mcp_session=", ""},
      {"qn_mcp_session; other=1", std::nullopt},
      {"QN_MCP_SESSION=abc", std::nullopt},
      {"xqn_mcp_session=abc", std::nullopt},
      {"", std::nullopt},
      {"other=\xc3\xa9; qn_mcp_session=abc", std::nullopt},
      {"qn_mcp_session=abc; other=\x7f", std::nullopt},
      {"qn_mcp_session=abc\x01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(session_cookie_value(c.header), c.value) << c.header;
}

// An empty cookie value is found but then fails at the very first verification check, because it
// holds no dot.
TEST(SessionCookie, EmptyCookieValueFailsVerificationAsMissingSignature) {
  const auto value = session_cookie_value("qn_mcp_session=");
  ASSERT_TRUE(value);
  EXPECT_EQ(verify_session(*value, kKey).error().message(), "malformed session token: missing signature");
}

// Only the first header whose name matches Cookie without regard to case is read: here that is the
// lowercase "cookie: a=1", so the later header that does hold the session is ignored.
TEST(SessionCookie, OnlyTheFirstCookieHeaderIsRead) {
  http::Headers headers;
  EXPECT_FALSE(read_cookie(headers));
  headers.add("Accept", "*/*");
  headers.add("cookie", "a=1");
  headers.add("Cookie", "qn_mcp_session=tok");
  EXPECT_FALSE(read_cookie(headers));

  http::Headers session_first;
  session_first.add("Cookie", "qn_mcp_session=tok");
  session_first.add("Cookie", "qn_mcp_session=other");
  EXPECT_EQ(read_cookie(session_first), "tok");
}

// A redirect is a 302 with the Location passed through verbatim, percent escapes included, and an
// empty body; the session cookie gets fixed attributes. A token containing CR or LF is dropped
// from Set-Cookie, while the redirect itself still goes out.
TEST(RedirectWithCookie, FoundWithOptionalSessionCookie) {
  const http::Response plain = redirect_with_cookie("/admin", std::nullopt);
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.headers.get("Location"), "/admin");
  EXPECT_FALSE(plain.headers.contains("Set-Cookie"));
  EXPECT_TRUE(plain.body.empty());

  const http::Response with = redirect_with_cookie("https://o.example/auth?a=1&b=%20", SessionToken("p.s"));
  EXPECT_EQ(with.status, 302);
  EXPECT_EQ(with.headers.get("Location"), "https://o.example/auth?a=1&b=%20");
  EXPECT_EQ(with.headers.get_all("Set-Cookie"),
            std::vector<std::string_view>{"qn_mcp_session=p.s; Path=/; HttpOnly; Secure; SameSite=Lax"});
  EXPECT_TRUE(with.body.empty());

  const http::Response dropped = redirect_with_cookie("/admin", SessionToken("p\r\n.s"));
  EXPECT_EQ(dropped.status, 302);
  EXPECT_EQ(dropped.headers.get("Location"), "/admin");
  EXPECT_FALSE(dropped.headers.contains("Set-Cookie"));
}

// A Location containing CR LF cannot go into a header, so the answer is a 500 that carries neither
// Location nor the cookie.
TEST(RedirectWithCookie, LocationThatCannotBeAHeaderIsNotSent) {
  const http::Response response = redirect_with_cookie("/a\r\nX-Evil: 1", SessionToken("p.s"));
  EXPECT_EQ(response.status, 500);
  EXPECT_FALSE(response.headers.contains("Location"));
  EXPECT_FALSE(response.headers.contains("Set-Cookie"));
}

}  // namespace
}  // namespace quorlan_mcp::web::signin
