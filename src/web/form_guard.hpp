#pragma once
// Anti-forgery values of the service's forms. Each is an HMAC under the session key
// of the browser's session token and of what the form acts on, so a value works
// only for the browser that was shown the form, for as long as its session lasts.
#include <optional>
#include <string>
#include <string_view>

#include "web/app_state.hpp"

namespace quorlan_mcp::web {

// The name of the hidden input that carries the value.
inline constexpr std::string_view kFormGuardField = "csrf_token";

// What a consent form shows and a code is issued for.
struct ConsentSubject {
  std::string_view client_id;
  std::string_view redirect_uri;
  std::string_view code_challenge;
  std::optional<std::string_view> scope;
};

std::string consent_form_guard(const Key32& session_key, std::string_view session_token,
                               const ConsentSubject& subject);

std::string admin_form_guard(const Key32& session_key, std::string_view session_token);

// True when the presented value is the expected one (compared in constant time);
// an absent or empty value never matches.
bool form_guard_matches(std::string_view expected, const std::optional<std::string>& presented);

}  // namespace quorlan_mcp::web
