// The Ostrum OAuth client: settings, authorization URL, token grants, and the refresh
// of a user's stored tokens.
#include "web/oauth_ostrum/oauth_client.hpp"

#include <sodium.h>

#include <array>
#include <limits>
#include <utility>

#include "common/base64.hpp"
#include "common/call_on.hpp"
#include "common/percent.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "db/secrets.hpp"
#include "db/store.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"
#include "web/oauth_ostrum/stored_token.hpp"

namespace quorlan_mcp::web::oauth_ostrum {

namespace {

using common::Error;
using common::Result;
using percent::form_encode_unreserved;

// These paths are joined to the issuer by join_ostrum_url, which trims slashes on both sides, so a
// leading slash here would make no difference.
constexpr std::string_view kAuthPath = "api/rest/oauth2/auth";
constexpr std::string_view kTokenPath = "api/rest/oauth2/token";
// This is appended straight to callback_base_url, hence its leading slash. It equals the path of
// the callback route, and the redirect URI built from it must match what Ostrum has registered.
constexpr std::string_view kCallbackPath = "/oauth/ostrum/callback";
// This is matched as a prefix of the lowercased Content-Type, so "Application/JSON; charset=utf-8"
// passes.
constexpr std::string_view kJsonType = "application/json";

// ---- URL parsing ----

// The URL's serialisation, or the error `what` above the parser's reason.
Result<std::string> parse_url(std::string_view text, std::string_view what) {
  // The parser's serialisation is returned, so the settings hold the normalised URL rather than
  // the configured text.
  auto parsed = url::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context(std::string(what)));
  return parsed->serialize();
}

// ---- random values ----

template <std::size_t N>
Result<std::string> random_base64url() {
  // The function-local static runs sodium_init once for each N, on first use. If it failed, every
  // later call fails as well, without retrying.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return common::fail("random source unavailable");
  std::array<unsigned char, N> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return common::base64_encode(std::span<const unsigned char>(bytes), common::Base64Form::url);
}

// ---- token requests ----

// An OAuth error answer (RFC 6749 section 5.2).
struct OstrumErrorResponse {
  std::string error;
  std::optional<std::string> error_description;
  std::optional<std::string> error_uri;

  static constexpr std::string_view json_name = "StandardErrorResponse";
  static constexpr auto json_members = std::tuple{
      json::member("error", &OstrumErrorResponse::error, json::required),
      json::member("error_description", &OstrumErrorResponse::error_description),
      json::member("error_uri", &OstrumErrorResponse::error_uri),
  };
};

// For transport and parse failures these texts are the whole description; the underlying reason is
// kept only for an oversized answer.
constexpr std::string_view kRequestFailed = "Request failed";
constexpr std::string_view kParseFailed = "Failed to parse server response";

std::string other_error(std::string_view text) { return "Other error: " + std::string(text); }

// A header value as a debug string: in quotes, with quotes escaped and bytes outside
// visible ASCII and tab written as \xNN.
std::string quoted_header(std::string_view value) {
  // Only the low nibble is written when the high one is zero, so byte 0x07 becomes \x7 and 0x1b
  // becomes \x1b.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"') {
      out += "\\\"";
    } else if ((c >= 0x20 && c < 0x7f) || c == '\t') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out + "\"";
}

// For example, error "invalid_grant" with description "expired" gives "Server returned error
// response: invalid_grant: expired", and any error_uri is added in parentheses.
std::string error_description(const OstrumErrorResponse& error) {
  std::string out = "Server returned error response: " + error.error;
  if (error.error_description) out += ": " + *error.error_description;
  if (error.error_uri) out += " (see " + *error.error_uri + ")";
  return out;
}

// Why a grant failed: the description, and beneath it the cause when one is worth
// keeping (an answer over the size limit).
struct GrantFailure {
  std::string description;
  std::optional<std::string> cause;

  // This is not explicit, so read_token_answer can return a plain string where a GrantFailure is
  // expected.
  GrantFailure(std::string text) : description(std::move(text)) {}
  GrantFailure(std::string text, std::string why) : description(std::move(text)), cause(std::move(why)) {}

  // With no cause, the result is just describe(description). With a cause, the cause becomes the
  // message and the described text sits above it as context; for example, a TooLarge reason ends
  // up under "Ostrum token refresh failed: Request failed".
  Error under(Error (*describe)(std::string_view)) const {
    if (!cause) return describe(description);
    return Error(*cause).context(describe(description).message());
  }
};

// The token set of the answer, or the description of the failure.
std::expected<OstrumTokenSet, GrantFailure> read_token_answer(OstrumHttp::Outcome outcome) {
  // Build failures keep their reason in an "Other error" text, TooLarge keeps it as the cause, and
  // every other kind becomes just "Request failed".
  if (!outcome) {
    using Kind = OstrumHttp::Failure::Kind;
    if (outcome.error().kind == Kind::Build)
      return std::unexpected(other_error("failed to prepare request: " + outcome.error().reason));
    if (outcome.error().kind == Kind::TooLarge)
      return std::unexpected(GrantFailure(std::string(kRequestFailed), std::move(outcome.error().reason)));
    return std::unexpected(std::string(kRequestFailed));
  }
  // The time is taken once the answer has arrived, and expires_at is counted from it.
  const std::int64_t now = db::now_unix();
  const OstrumHttp::Response& response = *outcome;
  // Any status but 200, other 2xx codes included, is read as an OAuth error answer. An empty body
  // and an unparsable body get their own descriptions.
  if (response.status != 200) {
    if (response.body.empty()) return std::unexpected(other_error("server returned empty error response"));
    auto error = json::from_text<OstrumErrorResponse>(response.body);
    if (!error) return std::unexpected(std::string(kParseFailed));
    return std::unexpected(error_description(*error));
  }
  // A missing Content-Type is accepted; only one that is present and not JSON is refused.
  if (response.content_type && !common::ascii_lowered(*response.content_type).starts_with(kJsonType)) {
    return std::unexpected(other_error("unexpected response Content-Type: " + quoted_header(*response.content_type) +
                                       ", should be `" + std::string(kJsonType) + "`"));
  }
  if (response.body.empty()) return std::unexpected(other_error("server returned empty response body"));
  auto answer = json::from_text<OstrumTokenResponse>(response.body);
  // A negative expires_in counts as an unparsable answer; zero is allowed.
  if (!answer || (answer->expires_in && *answer->expires_in < 0)) return std::unexpected(std::string(kParseFailed));
  return token_set_from_response(*answer, now);
}

// Client authentication: Basic with the form-encoded id and secret, or the client id
// in the body (appended to `body`).
std::optional<OstrumHttp::BasicAuth> authenticate(const OstrumClientSettings& settings, std::string& body) {
  // With a secret, the id and secret are each form-encoded before going into Basic auth. Without
  // one, the client id is appended to the body, which must already hold a parameter because the
  // text starts with "&".
  if (settings.client_secret)
    return OstrumHttp::BasicAuth{form_encode_unreserved(settings.client_id),
                                 form_encode_unreserved(*settings.client_secret)};
  body += "&client_id=" + form_encode_unreserved(settings.client_id);
  return std::nullopt;
}

}  // namespace

// Every trailing slash of base and every leading slash of path is removed, and exactly one slash
// is put between them; for example, ("a//", "//b") gives "a/b".
std::string join_ostrum_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(base) + "/" + std::string(path);
}

// The settings are rebuilt on every call. Each of the three URLs must parse, and the first one
// that does not stops the build with its own context.
Result<OstrumClientSettings> ostrum_oauth_client(const OstrumConfig& config) {
  OstrumClientSettings settings;
  settings.client_id = config.client_id;
  auto auth = parse_url(join_ostrum_url(config.issuer, kAuthPath), "invalid Ostrum auth URL");
  if (!auth) return std::unexpected(std::move(auth.error()));
  settings.auth_url = std::move(*auth);
  auto token = parse_url(join_ostrum_url(config.issuer, kTokenPath), "invalid Ostrum token URL");
  if (!token) return std::unexpected(std::move(token.error()));
  settings.token_url = std::move(*token);
  // Only trailing slashes are trimmed, so a base ending in "/" still yields a single slash before
  // the callback path.
  std::string_view base = config.callback_base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  auto redirect = parse_url(std::string(base) + std::string(kCallbackPath), "invalid Ostrum redirect URL");
  if (!redirect) return std::unexpected(std::move(redirect.error()));
  settings.redirect_uri = std::move(*redirect);
  settings.client_secret = config.client_secret;
  settings.scopes = config.scopes;
  return settings;
}

// This is the S256 challenge: the SHA-256 of the verifier's bytes in url-safe base64.
// verify_pkce_s256 compares against the same function.
std::string pkce_s256_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return common::base64_encode(std::span<const unsigned char>(digest), common::Base64Form::url);
}

Result<OstrumAuthorizeRequest> ostrum_authorize_url(const OstrumConfig& config) {
  auto settings = ostrum_oauth_client(config);
  if (!settings) return std::unexpected(std::move(settings.error()));
  // The verifier is 32 random bytes and the state 16. Only the verifier's challenge goes into the
  // URL, so the caller must keep both returned values for the callback and the code exchange.
  auto verifier = random_base64url<32>();
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  auto state = random_base64url<16>();
  if (!state) return std::unexpected(std::move(state.error()));

  // Scopes are joined with single spaces; with no scopes, the scope parameter is left out
  // entirely.
  std::string scope;
  for (std::size_t i = 0; i < settings->scopes.size(); ++i) {
    if (i > 0) scope += ' ';
    scope += settings->scopes[i];
  }
  std::string params = "response_type=code&client_id=" + form_encode_unreserved(settings->client_id) +
                       "&state=" + form_encode_unreserved(*state) +
                       "&code_challenge=" + form_encode_unreserved(pkce_s256_challenge(*verifier)) +
                       "&code_challenge_method=S256&redirect_uri=" + form_encode_unreserved(settings->redirect_uri);
  if (!scope.empty()) params += "&scope=" + form_encode_unreserved(scope);

  // The parameters go after any query the endpoint already has, before its fragment.
  std::string url = settings->auth_url;
  std::string fragment;
  // Splitting off the fragment keeps it last. For example, "auth?x=1#f" becomes "auth?x=1&…#f",
  // and a URL already ending in "?" takes the parameters directly.
  if (const auto hash = url.find('#'); hash != std::string::npos) {
    fragment = url.substr(hash);
    url.resize(hash);
  }
  if (url.find('?') == std::string::npos)
    url += '?';
  else if (!url.ends_with('?'))
    url += '&';
  url += params + fragment;
  return OstrumAuthorizeRequest{.url = std::move(url), .state = std::move(*state), .pkce_verifier = std::move(*verifier)};
}

OstrumTokenSet token_set_from_response(const OstrumTokenResponse& response, std::int64_t now) {
  OstrumTokenSet set;
  if (response.expires_in) {
    const std::int64_t in = *response.expires_in;
    // The sum saturates at the int64 maximum instead of overflowing. Without expires_in,
    // expires_at keeps its default.
    set.expires_at = in > std::numeric_limits<std::int64_t>::max() - now ? std::numeric_limits<std::int64_t>::max()
                                                                          : now + in;
  }
  set.access_token = response.access_token;
  set.refresh_token = response.refresh_token;
  set.scope = response.scope;
  return set;
}

common::Task<Result<OstrumTokenSet>> exchange_ostrum_code(const OstrumConfig& config, const OstrumHttp& http,
                                                          std::string_view code, std::string_view pkce_verifier) {
  auto settings = ostrum_oauth_client(config);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  // The redirect_uri sent here comes from the same ostrum_oauth_client as the one in the
  // authorization URL, so the two match when the configuration is unchanged.
  std::string body = "grant_type=authorization_code&code=" + form_encode_unreserved(code) +
                     "&code_verifier=" + form_encode_unreserved(pkce_verifier);
  const auto auth = authenticate(*settings, body);
  body += "&redirect_uri=" + form_encode_unreserved(settings->redirect_uri);
  auto set = read_token_answer(co_await http.post_form(settings->token_url, body, auth));
  // A failure is prefixed with "Ostrum authorization-code exchange failed", with any kept cause
  // beneath it.
  if (!set) co_return std::unexpected(set.error().under(&ostrum_exchange_error));
  co_return std::move(*set);
}

common::Task<Result<OstrumTokenSet>> ostrum_refresh_grant(const OstrumConfig& config, const OstrumHttp& http,
                                                          std::string_view refresh_token) {
  auto settings = ostrum_oauth_client(config);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  // The refresh body carries no redirect_uri and no scope.
  std::string body = "grant_type=refresh_token&refresh_token=" + form_encode_unreserved(refresh_token);
  const auto auth = authenticate(*settings, body);
  auto set = read_token_answer(co_await http.post_form(settings->token_url, body, auth));
  if (!set) co_return std::unexpected(set.error().under(&ostrum_refresh_error));
  co_return std::move(*set);
}

Error ostrum_exchange_error(std::string_view description) {
  return Error("Ostrum authorization-code exchange failed: " + std::string(description));
}

Error ostrum_refresh_error(std::string_view description) {
  return Error("Ostrum token refresh failed: " + std::string(description));
}

common::Task<common::Result<std::string>> refresh_ostrum_token(const AppState& state, std::int64_t user_id,
                                                               boost::asio::any_io_executor blocking) {
  // Steps run in order: read the row, require a refresh token, open it, require an HTTP client,
  // run the grant, keep the old refresh token when no new one came, write the set back, and return
  // the access token.
  auto row = co_await read_token_row(state, user_id, blocking);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row) co_return common::fail("no stored Ostrum token for user");
  if (!(*row)->refresh_token_enc)
    co_return common::fail("stored Ostrum token has no refresh token to refresh with");

  // The stored refresh token is opened to text, and that failure's message names invalid UTF-8.
  auto refresh_token = open_token_text(state, *(*row)->refresh_token_enc, "stored refresh token is not valid UTF-8");
  if (!refresh_token) co_return std::unexpected(std::move(refresh_token.error()));
  // This check comes after the stored token is read and opened, so a missing client is reported
  // only when the user has a usable refresh token.
  if (!state.ostrum_http) co_return common::fail("no Ostrum HTTP client configured");

  auto set = co_await ostrum_refresh_grant(state.ostrum, *state.ostrum_http, *refresh_token);
  if (!set) co_return std::unexpected(std::move(set.error()));
  // Ostrum may keep the refresh token; the one just used then stays stored.
  if (!set->refresh_token) set->refresh_token = std::move(*refresh_token);

  // The write runs on the blocking executor, like the read, and stores the whole new set,
  // including any refresh token carried over.
  auto stored = co_await common::call_on(std::move(blocking), [&] {
    return db::upsert_ostrum_token(state.pool, state.master_key, user_id, *set);
  });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Only the access token is returned; if storing fails, the caller gets an error even though
  // Ostrum has already issued the new set.
  co_return std::move(set->access_token);
}

}  // namespace quorlan_mcp::web::oauth_ostrum
