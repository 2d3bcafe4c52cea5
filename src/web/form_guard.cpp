/*
 * Computes anti-forgery values as a MAC from signin::session_signature over a domain prefix and
 * length-prefixed parts, encoded as URL-safe base64, and checks a presented value against the
 * expected one. The consent and admin guards differ in their purpose part, so a value made for one
 * form never matches the other.
 */
#include "web/form_guard.hpp"

#include <span>

#include <sodium.h>

#include "common/base64.hpp"
#include "web/signin/session.hpp"

namespace quorlan_mcp::web {

namespace {

// Session payloads are JSON objects, so this prefix keeps the two kinds of MAC apart.
constexpr std::string_view kDomain = "quorlan-mcp form guard\n";

// Length-prefixed parts: no two different lists of parts give the same bytes.
void append_part(std::string& out, std::string_view part) {
  // A part "ab" becomes "2:ab", so a colon inside a part cannot shift the boundaries between
  // parts.
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

void append_optional_part(std::string& out, std::optional<std::string_view> part) {
  if (!part) {
    // An absent scope is "-" and an empty one "+0:", so the two give different guards.
    out += '-';
    return;
  }
  out += '+';
  append_part(out, *part);
}

std::string guard_of(const Key32& session_key, std::string_view purpose, std::string_view session_token,
                     std::string_view subject) {
  std::string message(kDomain);
  append_part(message, purpose);
  append_part(message, session_token);
  // The subject goes in unprefixed: as the last part it runs to the message's end.
  message += subject;
  const signin::SessionMac mac = signin::session_signature(session_key, message);
  return common::base64_encode(std::span<const unsigned char>(mac), common::Base64Form::url);
}

}  // namespace

std::string consent_form_guard(const Key32& session_key, std::string_view session_token,
                               const ConsentSubject& subject) {
  std::string parts;
  append_part(parts, subject.client_id);
  append_part(parts, subject.redirect_uri);
  append_part(parts, subject.code_challenge);
  append_optional_part(parts, subject.scope);
  return guard_of(session_key, "consent", session_token, parts);
}

std::string admin_form_guard(const Key32& session_key, std::string_view session_token) {
  return guard_of(session_key, "admin", session_token, {});
}

bool form_guard_matches(std::string_view expected, const std::optional<std::string>& presented) {
  // Lengths are checked first because sodium_memcmp compares a fixed count of bytes from both.
  if (!presented || presented->empty() || presented->size() != expected.size()) return false;
  return sodium_memcmp(presented->data(), expected.data(), expected.size()) == 0;
}

}  // namespace quorlan_mcp::web
