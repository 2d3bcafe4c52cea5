// The Ostrum HTTP client on libcurl.
#include "web/oauth_ostrum/ostrum_http.hpp"

#include <sodium.h>

#include <limits>
#include <utility>
#include <vector>

#include "common/base64.hpp"
#include "quorlan-client/handle_stock.hpp"
#include "quorlan-client/http_exchange.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web::oauth_ostrum {

namespace {

OstrumHttp::Failure failure(OstrumHttp::Failure::Kind kind, std::string reason) {
  return OstrumHttp::Failure{.kind = kind, .reason = std::move(reason)};
}

}  // namespace

// `body` is a view into the caller's form body, which lives on because post_form's arguments must
// outlive the call; for a GET it stays empty.
struct OstrumHttp::Request {
  bool post = false;
  std::string url;
  std::string_view body;
  std::vector<std::string> headers;  // whole "Name: value" lines
};

// The lane admits max_in_flight calls at once and has no limit on its queue, so a waiting call is
// bounded only by queue_timeout in perform.
OstrumHttp::OstrumHttp(Passkey, Options options, std::shared_ptr<quorlan_client::HandleStock> handles)
    : options_(options),
      handles_(std::move(handles)),
      places_({.max_in_flight = options.max_in_flight,
               .max_queued = std::numeric_limits<std::size_t>::max(),
               .one_owner = true}) {}
OstrumHttp::~OstrumHttp() = default;

common::Result<std::shared_ptr<OstrumHttp>> OstrumHttp::create() { return create(Options{}); }

common::Result<std::shared_ptr<OstrumHttp>> OstrumHttp::create(Options options) {
  auto handles = quorlan_client::HandleStock::create();
  if (!handles) return std::unexpected(std::move(handles.error()));
  // sodium_init returns 1 when libsodium is already initialised, so only a negative value fails
  // and repeated create calls succeed.
  if (sodium_init() < 0) return common::fail("the HTTP client could not be initialised: libsodium");
  return std::make_shared<OstrumHttp>(Passkey{}, options, std::move(*handles));
}

common::Task<OstrumHttp::Outcome> OstrumHttp::post_form(std::string_view url, std::string_view form_body,
                                                        const std::optional<BasicAuth>& auth) const {
  Request request{.post = true, .url = std::string(url), .body = form_body, .headers = {}};
  request.headers.push_back("Accept: application/json");
  request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  // User and password are joined with ":" without escaping; user "a" with password "b" gives
  // "Authorization: Basic YTpi".
  if (auth) request.headers.push_back("Authorization: Basic " + common::base64_encode(auth->user + ":" + auth->password));
  co_return co_await perform(std::move(request));
}

common::Task<OstrumHttp::Outcome> OstrumHttp::get_with_bearer(std::string_view url, std::string_view token) const {
  Request request{.post = false, .url = std::string(url), .body = {}, .headers = {}};
  request.headers.push_back("Authorization: Bearer " + std::string(token));
  request.headers.push_back("Accept: application/json");
  co_return co_await perform(std::move(request));
}

common::Task<OstrumHttp::Outcome> OstrumHttp::perform(Request request) const {
  using Kind = Failure::Kind;
  using HttpKind = quorlan_client::http::Failure::Kind;
  // Every header line is checked before a place is taken, so an invalid value fails as Build
  // without occupying a place or sending anything.
  for (const auto& line : request.headers) {
    if (!quorlan_client::http::header_value_ok(line))
      co_return std::unexpected(failure(Kind::Build, "invalid HTTP header value"));
  }

  const auto place = co_await places_.enter(options_.queue_timeout);
  // An empty place means the wait passed queue_timeout; it is reported as Send, a request that
  // could not be sent.
  if (!place) co_return std::unexpected(failure(Kind::Send, "too many Ostrum requests in flight"));
  // The one-element array lives in the coroutine frame until the exchange ends; the span stays
  // empty for a GET, so no body is sent.
  const std::string_view form[] = {request.body};
  std::span<const std::string_view> body;
  if (request.post) body = form;
  const std::string_view method = request.post ? "POST" : "GET";
  auto answer = co_await quorlan_client::http::exchange(
      *handles_, {.method = method,
                      .url = request.url,
                      .headers = request.headers,
                      .body = body,
                      .connect_timeout = options_.connect_timeout,
                      .total_timeout = options_.total_timeout,
                      .follow_redirects = false,
                      .max_body = options_.max_answer_bytes});
  if (!answer) {
    auto& error = answer.error();
    // A URL libcurl will not use (a scheme other than http or https) is a request
    // that could not be sent, like an unreachable host; only headers and memory make
    // the request itself unbuildable.
    switch (error.kind) {
      case HttpKind::header:
      case HttpKind::setup:
      case HttpKind::out_of_memory:
        co_return std::unexpected(failure(Kind::Build, std::move(error.reason)));
      case HttpKind::body_too_large:
        // With the default limit the text reads "Ostrum's answer is larger than the 1048576-byte
        // limit; reading was stopped".
        co_return std::unexpected(failure(Kind::TooLarge, "Ostrum's answer is larger than the " +
                                                          std::to_string(options_.max_answer_bytes) +
                                                          "-byte limit; reading was stopped"));
      default:
        break;
    }
    // A complete head with a final status (200 or more, so an interim 1xx does not count) means
    // the body broke off: a reset after "200 OK" and its headers is Body, a reset before the
    // status line is Send.
    if (error.head.complete && error.head.status >= 200)
      co_return std::unexpected(failure(Kind::Body, std::move(error.reason)));
    co_return std::unexpected(failure(Kind::Send, std::move(error.reason)));
  }
  // Without a Content-Type header the response carries nullopt rather than an empty string.
  auto content_type = answer->head.header("content-type");
  co_return Response{.status = static_cast<std::uint16_t>(answer->head.status),
                     .content_type = content_type ? std::optional<std::string>(*content_type) : std::nullopt,
                     .body = std::move(answer->body)};
}

std::string OstrumHttp::Response::status_text() const {
  // reason_phrase gives an empty view for a code it does not know, so 599 becomes "599 <unknown
  // status code>".
  const std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace quorlan_mcp::web::oauth_ostrum
