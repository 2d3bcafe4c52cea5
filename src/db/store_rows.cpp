/*
 * Decodes each row type from a statement positioned on a row by chaining RowReader reads, one per
 * column name and destination field. finish() gives the status for the whole row. Because every
 * column is found by name, a SELECT * and the aliased columns of the joined access-token read
 * decode with the same functions.
 */
#include "db/store_support.hpp"

namespace quorlan_mcp::db::detail {

using sql::RowReader;

// Also used for the joined access-token read, whose aliases give the user's columns exactly these
// names.
common::Status decode_row(const sql::Statement& stmt, UserRow& r) {
  return RowReader(stmt)("id", r.id)("ostrum_user_id", r.ostrum_user_id)("email", r.email)(
             "display_name", r.display_name)("is_admin", r.is_admin)("status", r.status)(
             "created_at", r.created_at)
      .finish();
}

// The joined access-token read prefixes these columns with o_, so it decodes them itself instead
// of calling this.
common::Status decode_row(const sql::Statement& stmt, OstrumTokenRow& r) {
  return RowReader(stmt)("user_id", r.user_id)("access_token_enc", r.access_token_enc)(
             "refresh_token_enc", r.refresh_token_enc)("expires_at", r.expires_at)("scope", r.scope)(
             "updated_at", r.updated_at)
      .finish();
}

common::Status decode_row(const sql::Statement& stmt, OAuthClientRow& r) {
  return RowReader(stmt)("client_id", r.client_id)("client_secret_hash", r.client_secret_hash)(
             "redirect_uris", r.redirect_uris)("client_name", r.client_name)("created_at", r.created_at)(
             "metadata", r.metadata)
      .finish();
}

// used is decoded with the rest, so a caller of get_authorization_code can see whether the code
// was spent.
common::Status decode_row(const sql::Statement& stmt, AuthorizationCodeRow& r) {
  return RowReader(stmt)("code_hash", r.code_hash)("client_id", r.client_id)("user_id", r.user_id)(
             "redirect_uri", r.redirect_uri)("code_challenge", r.code_challenge)("scope", r.scope)(
             "expires_at", r.expires_at)("used", r.used)
      .finish();
}

// The joined access-token read aliases the token's columns to these names, so this decoder reads
// them there too.
common::Status decode_row(const sql::Statement& stmt, AccessTokenRow& r) {
  return RowReader(stmt)("token_hash", r.token_hash)("client_id", r.client_id)("user_id", r.user_id)(
             "scope", r.scope)("expires_at", r.expires_at)("revoked", r.revoked)
      .finish();
}

common::Status decode_row(const sql::Statement& stmt, RefreshTokenRow& r) {
  return RowReader(stmt)("token_hash", r.token_hash)("client_id", r.client_id)("user_id", r.user_id)(
             "expires_at", r.expires_at)("rotated_from", r.rotated_from)("revoked", r.revoked)
      .finish();
}

common::Status decode_row(const sql::Statement& stmt, SettingRow& r) {
  return RowReader(stmt)("key", r.key)("value", r.value).finish();
}

// added_by is bound from an optional on insert, so the row type must accept NULL there.
common::Status decode_row(const sql::Statement& stmt, AllowlistRow& r) {
  return RowReader(stmt)("ostrum_login_or_email", r.ostrum_login_or_email)("added_by", r.added_by)(
             "created_at", r.created_at)
      .finish();
}

}  // namespace quorlan_mcp::db::detail
