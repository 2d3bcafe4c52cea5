/*
 * Signs and checks the session cookie, and reads it from and writes it to HTTP headers.
 * sign_session serializes a BrowserSession to compact JSON, MACs those JSON bytes with
 * session_signature and joins the base64url forms of both with a dot. verify_session splits the
 * token at the first dot, decodes both parts, recomputes the MAC over the decoded JSON and parses
 * the JSON only once the MAC matches. read_cookie and session_cookie_value pull the token out of a
 * request, and redirect_with_cookie puts a new one on a 302.
 */
#include "web/signin/session.hpp"

#include <sodium.h>

#include "common/base64.hpp"
#include "web/http/headers.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web::signin {

namespace {

// Drops spaces and tabs at both ends, e.g. "  a b\t" gives "a b"; an empty or all-blank input
// gives an empty view.
std::string_view trim_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

}  // namespace

// The whole input goes through one update under the full key, so the same bytes and key always
// give the same 32 bytes; sign_session and verify_session both rely on this.
SessionMac session_signature(const Key32& key, std::string_view bytes) {
  SessionMac mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  return mac;
}

common::Result<SessionToken> sign_session(const BrowserSession& session, const Key32& key) {
  std::string payload;
  try {
    // JSON conversion reports failure by throwing, so the exception is turned into a Result error
    // here.
    payload = json::to_compact(json::to_value(session));
  } catch (const std::exception& e) {
    return std::unexpected(common::Error(e.what()).context("serializing browser session"));
  }
  // The MAC covers the JSON text itself, not its base64url form; verify_session recomputes it over
  // the decoded bytes.
  const SessionMac mac = session_signature(key, payload);
  using common::Base64Form;
  return common::base64_encode(payload, Base64Form::url) + "." +
         common::base64_encode(std::span<const unsigned char>(mac), Base64Form::url);
}

common::Result<BrowserSession> verify_session(std::string_view token, const Key32& key) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return common::fail("malformed session token: missing signature");
  // The part before the first dot is the payload; everything after it, further dots included, goes
  // to the signature decode.
  const auto payload = common::base64_decode(token.substr(0, dot), common::Base64Form::url);
  if (!payload) return common::fail("session token payload is not valid base64url");
  const auto signature = common::base64_decode(token.substr(dot + 1), common::Base64Form::url);
  if (!signature) return common::fail("session token signature is not valid base64url");

  // The MAC is checked before any JSON parsing, so text not signed with this key never reaches the
  // JSON reader. The length check runs first because sodium_memcmp compares exactly
  // expected.size() bytes and a shorter signature must not be read past its end.
  const SessionMac expected = session_signature(key, *payload);
  // sodium_memcmp looks at every byte whatever differs first.
  if (signature->size() != expected.size() || sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return common::fail("session token signature mismatch");

  auto session = json::from_text<BrowserSession>(*payload);
  if (!session)
    return std::unexpected(common::Error(session.error().to_string()).context("deserializing browser session"));
  return std::move(*session);
}

// One bad byte anywhere in the header rejects it all, even when the session cookie itself is
// clean.
std::optional<std::string> session_cookie_value(std::string_view cookie_header) {
  for (unsigned char c : cookie_header) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  // `start <= size` lets a trailing ';' yield one last empty piece. Pieces without '=' are skipped
  // and the first piece whose trimmed name matches wins: "a=1; qn_mcp_session= abc " gives "abc".
  std::size_t start = 0;
  while (start <= cookie_header.size()) {
    const auto end = cookie_header.find(';', start);
    const std::string_view piece =
        cookie_header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (trim_white(piece.substr(0, eq)) == SESSION_COOKIE) return std::string(trim_white(piece.substr(eq + 1)));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> read_cookie(const http::Headers& headers) {
  const auto first = headers.get("cookie");
  if (!first) return std::nullopt;
  return session_cookie_value(*first);
}

http::Response redirect_with_cookie(std::string_view location, const std::optional<SessionToken>& token) {
  // No caller passes such a location; should one come, no broken header goes out.
  if (!http::is_valid_header_value(location)) return http::Response::text(500, "Internal Server Error");
  http::Response response = http::Response::found(std::string(location));
  // With no token the redirect carries no Set-Cookie, so whatever cookie the browser holds stays
  // as it is.
  if (token) {
    std::string cookie = std::string(SESSION_COOKIE) + "=" + *token + "; Path=/; HttpOnly; Secure; SameSite=Lax";
    // A value that cannot be a header is left out; the redirect goes without it.
    if (http::is_valid_header_value(cookie)) response.headers.add("Set-Cookie", std::move(cookie));
  }
  return response;
}

}  // namespace quorlan_mcp::web::signin
