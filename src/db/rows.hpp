#pragma once
// The rows that the store's operations return, and the inputs they take. Plain values
// owned by the caller; all timestamps are unix seconds.
#include <cstdint>
#include <optional>
#include <string>

#include "db/secrets.hpp"

namespace quorlan_mcp::db {

struct UserRow {
  std::int64_t id = 0;
  std::string ostrum_user_id;
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  bool is_admin = false;
  std::string status;  // "active" or "disabled"
  std::int64_t created_at = 0;
  bool operator==(const UserRow&) const = default;
};

struct OstrumTokenRow {
  std::int64_t user_id = 0;
  SealedSecret access_token_enc;
  std::optional<SealedSecret> refresh_token_enc;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> scope;
  std::int64_t updated_at = 0;
  bool operator==(const OstrumTokenRow&) const = default;
};

struct OAuthClientRow {
  std::string client_id;
  std::optional<std::string> client_secret_hash;
  std::string redirect_uris;  // JSON array of strings, as text
  std::optional<std::string> client_name;
  std::int64_t created_at = 0;
  std::optional<std::string> metadata;
  bool operator==(const OAuthClientRow&) const = default;
};

struct AuthorizationCodeRow {
  std::string code_hash;
  std::string client_id;
  std::int64_t user_id = 0;
  std::string redirect_uri;
  std::optional<std::string> code_challenge;
  std::optional<std::string> scope;
  std::int64_t expires_at = 0;
  bool used = false;
  bool operator==(const AuthorizationCodeRow&) const = default;
};

struct AccessTokenRow {
  std::string token_hash;
  std::string client_id;
  std::int64_t user_id = 0;
  std::optional<std::string> scope;
  std::int64_t expires_at = 0;
  bool revoked = false;
  bool operator==(const AccessTokenRow&) const = default;
};

// An access token row and the row of the user it was issued to.
struct AccessTokenWithUser {
  AccessTokenRow token;
  std::optional<UserRow> user;  // none when the user row is missing
  // The user's stored Ostrum tokens, read in the same statement; none when there are
  // none or the row could not be read (its reader then reads it again on its own).
  std::optional<OstrumTokenRow> ostrum_token{};
  bool operator==(const AccessTokenWithUser&) const = default;
};

struct RefreshTokenRow {
  std::string token_hash;
  std::string client_id;
  std::int64_t user_id = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> rotated_from;
  bool revoked = false;
  bool operator==(const RefreshTokenRow&) const = default;
};

struct SettingRow {
  std::string key;
  std::string value;
  bool operator==(const SettingRow&) const = default;
};

struct AllowlistRow {
  std::string ostrum_login_or_email;
  std::optional<std::string> added_by;
  std::int64_t created_at = 0;
  bool operator==(const AllowlistRow&) const = default;
};

// A user's Ostrum tokens in the clear, as the store takes them to seal and keep.
struct OstrumTokenSet {
  std::string access_token{};
  std::optional<std::string> refresh_token{};
  std::optional<std::int64_t> expires_at{};  // unix seconds
  std::optional<std::string> scope{};
};

}  // namespace quorlan_mcp::db
