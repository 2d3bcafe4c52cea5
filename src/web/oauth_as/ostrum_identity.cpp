// Who signed in: Ostrum's users/me answer, read and given its login fallback.
#include <utility>

#include "common/json/record.hpp"
#include "common/utf8.hpp"
#include "web/app_state.hpp"
#include "web/oauth_as/endpoints.hpp"
#include "web/oauth_ostrum/oauth_client.hpp"
#include "web/oauth_ostrum/ostrum_http.hpp"
#include "web/responses.hpp"

namespace quorlan_mcp::web::oauth_as {

namespace {

// Mirror of the users/me JSON: only id is marked required, so a body without it fails to parse,
// while login, name and email may each be absent.
struct RawOstrumIdentity {
  std::string id;
  std::optional<std::string> login;
  std::optional<std::string> name;
  std::optional<std::string> email;

  static constexpr std::string_view json_name = "RawOstrumIdentity";
  static constexpr auto json_members = std::tuple{
      json::member("id", &RawOstrumIdentity::id, json::required),
      json::member("login", &RawOstrumIdentity::login),
      json::member("name", &RawOstrumIdentity::name),
      json::member("email", &RawOstrumIdentity::email),
  };
};

}  // namespace

// Joins the issuer with the users/me path, then adds a fields query naming exactly the four
// members RawOstrumIdentity reads.
std::string ostrum_identity_url(std::string_view issuer) {
  // Added to the parsed URL by the form serializer: the commas travel as %2C.
  return append_query_params(oauth_ostrum::join_ostrum_url(issuer, "api/rest/users/me"),
                             {QuerySlot{{"fields", "id,login,name,email"}}, std::nullopt});
}

common::Result<OstrumIdentity> parse_ostrum_identity(std::string_view body) {
  auto raw = json::from_text<RawOstrumIdentity>(body);
  // A parse failure keeps the JSON reader's text as the message, with this step named as context
  // above it.
  if (!raw) return std::unexpected(common::Error(raw.error().to_string()).context("parsing Ostrum identity JSON"));
  OstrumIdentity identity;
  identity.id = raw->id;
  // Login fallback, in order: login, else email, else id. For example, {"id":"7","email":"a@b"}
  // gives login "a@b". Because id is required, every parsed identity has a login.
  identity.login = raw->login ? *raw->login : raw->email ? *raw->email : raw->id;
  identity.email = std::move(raw->email);
  identity.name = std::move(raw->name);
  return identity;
}

common::Task<common::Result<OstrumIdentity>> fetch_ostrum_identity(const AppState& state,
                                                                   std::string_view access_token) {
  // The access token goes out as a bearer credential; transport failures and HTTP statuses are
  // handled separately below.
  auto answer = co_await state.ostrum_http->get_with_bearer(ostrum_identity_url(state.ostrum.issuer), access_token);
  if (!answer) {
    common::Error error(answer.error().reason);
    using Kind = oauth_ostrum::OstrumHttp::Failure::Kind;
    // Body and TooLarge mean an answer came but its body could not be read or was over the limit;
    // every other kind is reported as the request itself failing.
    if (answer.error().kind == Kind::Body || answer.error().kind == Kind::TooLarge)
      co_return std::unexpected(std::move(error).context("reading Ostrum identity response body"));
    co_return std::unexpected(std::move(error).context("requesting Ostrum identity"));
  }
  // The body is made valid UTF-8 first, so both the error text and the parser see replaced bytes
  // rather than raw ones.
  const std::string body = common::utf8_lossy(answer->body);
  // Any status outside 200 to 299 is an error carrying the status text and the whole body; for
  // example, a 401 never reaches the parser.
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(
        common::Error("Ostrum identity request failed (" + answer->status_text() + "): " + body));
  co_return parse_ostrum_identity(body);
}

}  // namespace quorlan_mcp::web::oauth_as
