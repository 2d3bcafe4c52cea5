#pragma once
// The browser session: one signed cookie holding the whole session record. The token
// is base64url(json) "." base64url(HMAC-SHA-256(json)) under the session key; there
// is no server-side session state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "web/app_state.hpp"
#include "web/http/headers.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web::signin {

inline constexpr std::string_view SESSION_COOKIE = "qn_mcp_session";

struct BrowserSession {
  std::string ostrum_state;                // state of the Ostrum sign-in that wrote the session
  std::string pkce_verifier;               // its PKCE code verifier
  std::optional<std::string> return_to;    // where the sign-in leads; pending sessions only
  std::optional<std::int64_t> user_id;     // present: signed in

  static constexpr std::string_view json_name = "BrowserSession";
  static constexpr auto json_members = std::tuple{
      json::member("ostrum_state", &BrowserSession::ostrum_state, json::required),
      json::member("pkce_verifier", &BrowserSession::pkce_verifier, json::required),
      json::member("return_to", &BrowserSession::return_to, json::omit_if_empty),
      json::member("user_id", &BrowserSession::user_id, json::omit_if_empty),
  };

  bool operator==(const BrowserSession&) const = default;
};

// The cookie value.
using SessionToken = std::string;

using SessionMac = std::array<std::uint8_t, 32>;

// HMAC-SHA-256 of the bytes under the key.
SessionMac session_signature(const Key32& key, std::string_view bytes);

// Error (in theory only): "serializing browser session".
common::Result<SessionToken> sign_session(const BrowserSession& session, const Key32& key);

// Errors, checked in this order: "malformed session token: missing signature",
// "session token payload is not valid base64url", "session token signature is not
// valid base64url", "session token signature mismatch", "deserializing browser
// session" (the JSON reader's message as its cause).
common::Result<BrowserSession> verify_session(std::string_view token, const Key32& key);

// The raw value of the session cookie in one Cookie header value; nothing when the
// value holds a byte other than TAB and 0x20-0x7E, or no such cookie.
std::optional<std::string> session_cookie_value(std::string_view cookie_header);

// The session cookie of a request: looked up in its first Cookie header only.
std::optional<std::string> read_cookie(const http::Headers& headers);

// 302 Found to `location` (unchanged), with
// "Set-Cookie: qn_mcp_session={token}; Path=/; HttpOnly; Secure; SameSite=Lax" when a
// token is given and makes a valid header value; empty body. A location that is no
// valid header value gets 500 "Internal Server Error" instead.
http::Response redirect_with_cookie(std::string_view location, const std::optional<SessionToken>& token);

}  // namespace quorlan_mcp::web::signin
