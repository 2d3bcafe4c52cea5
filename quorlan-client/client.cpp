// The HTTP layer of the tracker client on libcurl.
#include "client.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "common/call_on.hpp"
#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "quorlan-client/http_exchange.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_client {

namespace {

constexpr std::string_view kLogTarget = "quorlan_client::client";
using http::header_value_ok;

// The descriptions of a failed exchange.
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kRequestBodyError = "request or response body error";
constexpr std::string_view kDecodeBodyError = "error decoding response body";

std::string for_url(std::string_view description, std::string_view url) {
  return std::string(description) + " for url (" + std::string(url) + ")";
}

// Whether `url` is an absolute http or https URL; the transport description when
// it is not.
std::optional<std::string> check_url(const std::string& url) {
  switch (http::check_url(url)) {
    case http::UrlCheck::web:
      return std::nullopt;
    case http::UrlCheck::malformed:
      return std::string(kBuilderError);
    case http::UrlCheck::other_scheme:
      return for_url(kBuilderError, url);
  }
  return std::string(kBuilderError);
}

// What one exchange came to.
struct Outcome {
  enum class Phase {
    NoResponse,  // nothing usable came back; `failure` says why
    Answered,    // status and the whole body
    BodyBroken,  // status and headers came, the body did not; `failure` says why
    TooLarge,    // the body went past the caller's limit; reading stopped there
    NoRoom,      // the memory budget had no room for the body; reading stopped there
    SpoolFailed, // the body's spool file could not keep it; `failure` says why
  };
  Phase phase = Phase::NoResponse;
  long status = 0;
  std::string body;
  std::string failure;
  quorlan_mcp::common::MemoryBudget::Reservation room;  // of `body`
  std::uint64_t spooled = 0;  // body bytes written to the request's spool file

  static Outcome no_response(std::string failure) {
    return {.phase = Phase::NoResponse, .status = 0, .body = {}, .failure = std::move(failure), .room = {}};
  }
};

// A redirect answer whose next hop was being followed when the transfer failed.
bool redirecting(const http::Head& head) {
  return head.complete && head.status >= 300 && head.status < 400 && head.header("location");
}

// A multipart/form-data body with one file part, built here rather than by libcurl's
// mime support, which would add a Content-Type to the part that must not be there.
// The body goes out in three pieces (head, the caller's bytes, tail), so the file's
// content is not copied.
class FormBody {
 public:
  explicit FormBody(const MultipartFile& file) {
    std::random_device random;
    do {
      boundary_ = "------------------------";
      for (int i = 0; i < 4; ++i) {
        char chunk[9];
        std::snprintf(chunk, sizeof chunk, "%08x", static_cast<unsigned>(random()));
        boundary_ += chunk;
      }
    } while (file.content.find(boundary_) != std::string_view::npos);
    head_ = "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + escape(file.field_name) +
            "\"; filename=\"" + escape(file.file_name) + "\"\r\n\r\n";
    tail_ = "\r\n--" + boundary_ + "--\r\n";
    pieces_ = {head_, file.content, tail_};
  }

  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  // Sent one after the other: head, the caller's bytes, tail.
  std::span<const std::string_view> pieces() const { return pieces_; }

 private:
  // Quote, CR and LF percent-escaped as browsers do, so a name cannot end its
  // quoted string, the header, or the part.
  static std::string escape(std::string_view name) {
    std::string out;
    for (char c : name) {
      if (c == '"')
        out += "%22";
      else if (c == '\r')
        out += "%0D";
      else if (c == '\n')
        out += "%0A";
      else
        out += c;
    }
    return out;
  }

  std::string boundary_;
  std::string head_;
  std::string tail_;
  std::array<std::string_view, 3> pieces_;
};

Outcome classify(const http::Failure& failure, const std::string& url) {
  using Kind = http::Failure::Kind;
  switch (failure.kind) {
    // Nothing was sent: a header line or the handle.
    case Kind::header:
    case Kind::setup:
      return Outcome::no_response(std::string(kBuilderError));
    case Kind::too_many_redirects:
      return Outcome::no_response(for_url(kRedirectError, url));
    case Kind::body_too_large:
      return {.phase = Outcome::Phase::TooLarge, .status = failure.head.status, .body = {}, .failure = {}, .room = {}};
    case Kind::no_room:
      return {.phase = Outcome::Phase::NoRoom, .status = failure.head.status, .body = {}, .failure = {}, .room = {}};
    case Kind::spool:
      return {.phase = Outcome::Phase::SpoolFailed,
              .status = failure.head.status,
              .body = {},
              .failure = failure.reason,
              .room = {}};
    default:
      break;
  }
  if (redirecting(failure.head)) {
    // The failure concerns the next hop: its URL was bad, or it could not be reached.
    if (failure.kind == Kind::malformed_url || failure.kind == Kind::unsupported_protocol)
      return Outcome::no_response(for_url(kRedirectError, url));
    return Outcome::no_response(for_url(kSendError, url));
  }
  switch (failure.kind) {
    case Kind::malformed_url:
      return Outcome::no_response(std::string(kBuilderError));
    // The scheme was checked before sending; here libcurl refuses what came back (an
    // answer that is no HTTP, such as HTTP/0.9).
    case Kind::unsupported_protocol:
      return Outcome::no_response(for_url(kSendError, url));
    case Kind::request_body:
      return Outcome::no_response(for_url(kRequestBodyError, url));
    default:
      break;
  }
  // An interim 1xx answer is no answer: only a final status line counts.
  if (failure.head.complete && failure.head.status >= 200) {
    return {.phase = Outcome::Phase::BodyBroken,
            .status = failure.head.status,
            .body = {},
            .failure = for_url(kDecodeBodyError, url),
            .room = {}};
  }
  return Outcome::no_response(for_url(kSendError, url));
}

// What a request needs beyond the URL and the headers.
struct Payload {
  enum class Kind { None, Json, Multipart } kind = Kind::None;
  std::string_view json;
  const MultipartFile* file = nullptr;
};

// The result of a request that is sent once: 2xx body, or the error, each with the
// room of the answer's body. `max_body` is the limit the body was read with.
ClientResult<Body> single_attempt_result(Outcome outcome, const std::string& url, std::uint64_t max_body) {
  using Phase = Outcome::Phase;
  switch (outcome.phase) {
    case Phase::TooLarge:
      return std::unexpected(ClientError::TooLarge{url, max_body});
    case Phase::NoRoom:
      return std::unexpected(ClientError::Busy{url});
    case Phase::SpoolFailed:
      return std::unexpected(ClientError::Spool{url, std::move(outcome.failure)});
    case Phase::NoResponse:
      return std::unexpected(ClientError::Transport{url, std::move(outcome.failure)});
    case Phase::BodyBroken:
      if (outcome.status >= 200 && outcome.status <= 299)
        return std::unexpected(ClientError::Transport{url, std::move(outcome.failure)});
      return std::unexpected(ClientError::Http{static_cast<std::uint16_t>(outcome.status), url, {}, nullptr});
    case Phase::Answered:
      if (outcome.status >= 200 && outcome.status <= 299)
        return Body{.bytes = std::move(outcome.body), .room = std::move(outcome.room)};
      using Room = quorlan_mcp::common::MemoryBudget::Reservation;
      return std::unexpected(ClientError::Http{
          .status = static_cast<std::uint16_t>(outcome.status),
          .url = url,
          .body = utf8_lossy(outcome.body),
          .room = outcome.room.bytes() > 0 ? std::make_shared<const Room>(std::move(outcome.room)) : nullptr});
  }
  return std::unexpected(ClientError::Transport{url, std::string(kSendError)});
}

// Where an answer's body takes its room: the budget, for whom, past what the caller
// holds already, and how many times its length a large decoded body keeps.
struct RoomSource {
  quorlan_mcp::common::MemoryBudget* budget = nullptr;
  std::string_view owner;
  std::size_t prepaid = 0;
  std::size_t factor = 1;
};

// An answer decoded for a caller that keeps its room asks once for all it stands for.
RoomSource room_source(const Client::Options& options, bool decoded) {
  return {.budget = options.payloads.get(),
          .owner = options.payload_owner,
          .prepaid = 0,
          .factor = decoded && options.answer_room ? kAnswerRoomFactor : 1};
}

RoomSource prepaid_source(const Client::Options& options, std::size_t prepaid) {
  return {.budget = options.payloads.get(), .owner = options.payload_owner, .prepaid = prepaid, .factor = 1};
}

// Where a 2xx answer's body goes instead of memory, and where its writes run.
struct FileSink {
  std::shared_ptr<quorlan_mcp::common::SpoolFile> file;
  boost::asio::any_io_executor work;
};

// One exchange on a handle from the pool, with this request's own token and time-out;
// at most `max_body` bytes of the answer's body are kept.
Task<Outcome> perform(const HandleStock& pool, const char* method, const std::string& url, const std::string& token,
                      std::string_view accept, const Payload& payload, std::chrono::milliseconds timeout,
                      std::uint64_t max_body, const RoomSource& room, const FileSink& sink = {}) {
  if (!header_value_ok(token) || !header_value_ok(accept)) co_return Outcome::no_response(std::string(kBuilderError));
  if (auto bad = check_url(url)) co_return Outcome::no_response(std::move(*bad));
  if (payload.kind == Payload::Kind::Multipart && (payload.file->field_name.find('\0') != std::string::npos ||
                                                   payload.file->file_name.find('\0') != std::string::npos))
    co_return Outcome::no_response(std::string(kBuilderError));

  std::optional<FormBody> form;
  std::vector<std::string> headers{"Authorization: Bearer " + token, "Accept: " + std::string(accept)};
  std::span<const std::string_view> body;
  if (payload.kind == Payload::Kind::Json) {
    headers.emplace_back("Content-Type: application/json");
    body = std::span(&payload.json, 1);
  }
  if (payload.kind == Payload::Kind::Multipart) {
    form.emplace(*payload.file);
    headers.push_back("Content-Type: " + form->content_type());
    body = form->pieces();
  }

  // Redirects are followed; the Authorization header stays with the first host.
  const http::Request request{.method = method,
                              .url = url,
                              .headers = headers,
                              .body = body,
                              .connect_timeout = {},
                              .total_timeout = timeout,
                              .follow_redirects = true,
                              .max_body = max_body,
                              .budget = room.budget,
                              .payload_owner = room.owner,
                              .prepaid = room.prepaid,
                              .room_factor = room.factor,
                              .factor_from = kKeptAnswerBytes,
                              .spool_file = sink.file,
                              .spool_work = sink.work};
  auto answer = co_await http::exchange(pool, request);
  if (!answer) co_return classify(answer.error(), url);
  co_return Outcome{.phase = Outcome::Phase::Answered,
                    .status = answer->head.status,
                    .body = std::move(answer->body),
                    .failure = {},
                    .room = std::move(answer->room),
                    .spooled = answer->spooled};
}

}  // namespace

const std::string& ClientError::url() const {
  return std::visit([](const auto& e) -> const std::string& { return e.url; }, kind);
}

std::string ClientError::to_string() const {
  if (const auto* e = as<Http>()) return "HTTP " + std::to_string(e->status) + " from " + e->url + ": " + e->body;
  if (const auto* e = as<Decode>()) return "decode response from " + e->url + ": " + e->source.to_string();
  if (const auto* e = as<TooLarge>())
    return "the tracker's answer from " + e->url + " is larger than the " + std::to_string(e->limit) +
           "-byte limit; reading was stopped";
  if (const auto* e = as<Spool>()) return e->reason;
  if (const auto* e = as<Busy>())
    return "the server is busy: not enough memory is free to read the tracker's answer from " + e->url +
           "; try again shortly";
  const auto& e = std::get<Transport>(kind);
  return "transport error to " + e.url + ": " + e.source;
}

std::string ApiError::to_string() const {
  if (const auto* e = as<Client>()) return e->error.to_string();
  if (const auto* e = as<BoardNotFound>()) return "board '" + e->board + "' not found";
  if (const auto* e = as<SprintNotFound>()) return "sprint '" + e->sprint + "' not found on board '" + e->board + "'";
  return std::get<Message>(kind).text;
}

std::string percent_encode_unreserved(std::string_view text) { return quorlan_mcp::percent::encode_unreserved(text); }

std::string utf8_lossy(std::string_view bytes) { return quorlan_mcp::common::utf8_lossy(bytes); }

Client::Client(Passkey, std::string base_url, std::string token, Options options)
    : base_url_(std::move(base_url)), token_(std::move(token)), options_(std::move(options)) {}

Client::~Client() = default;

const HandleStock& Client::handles() const { return *options_.handles; }

bool Client::decodes_elsewhere(const Body& body) const {
  return options_.decode_on && body.bytes.size() > quorlan_mcp::common::MemoryBudget::kLargePayloadBytes;
}

bool Client::keeps_room(const Body& body) const {
  return options_.answer_room && options_.payloads && body.bytes.size() >= kKeptAnswerBytes;
}

Task<std::optional<ClientError>> Client::room_for_answer(const std::string& url, Body& body) const {
  const std::size_t wanted = kAnswerRoomFactor * body.bytes.size();
  auto& room = body.room;
  if (room.bytes() >= wanted) co_return std::nullopt;
  if (room.bytes() == 0) room = options_.payloads->hold(options_.payload_owner);
  const std::size_t more = wanted - room.bytes();
  if (room.try_grow(more)) co_return std::nullopt;
  const bool grown = co_await options_.payloads->grow(room, more);
  if (grown) co_return std::nullopt;
  co_return ClientError(ClientError::Busy{url});
}

std::shared_ptr<const Client> Client::keeping_answers(
    std::shared_ptr<const Client> client, std::shared_ptr<quorlan_mcp::common::MemoryBudget::Reservation> room) {
  if (!client || !room || !client->options_.payloads) return client;
  Options options = client->options_;
  options.answer_room = std::move(room);
  return std::make_shared<const Client>(Passkey{}, client->base_url_, client->token_, std::move(options));
}

Task<void> Client::run_on_decoder(std::function<void()> work) const {
  co_await quorlan_mcp::common::call_on(options_.decode_on, [&work] {
    work();
    return true;
  });
}

quorlan_mcp::common::Result<std::shared_ptr<Client>> Client::create(std::string_view base_url, std::string token) {
  return create(base_url, std::move(token), Options{});
}

quorlan_mcp::common::Result<std::shared_ptr<Client>> Client::create(std::string_view base_url, std::string token,
                                                                    Options options) {
  if (!options.handles) {
    auto own = HandleStock::create();
    if (!own) return std::unexpected(std::move(own.error()));
    options.handles = std::move(*own);
  }
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::make_shared<Client>(Passkey{}, std::string(base_url), std::move(token), std::move(options));
}

namespace {

// Only transport failures and 5xx answers are tried again; a body stopped by a limit,
// the budget or its spool file is not.
bool worth_retrying(const Outcome& outcome) {
  const bool answered = outcome.phase == Outcome::Phase::Answered || outcome.phase == Outcome::Phase::BodyBroken;
  return outcome.phase == Outcome::Phase::NoResponse || (answered && outcome.status >= 500 && outcome.status <= 599);
}

}  // namespace

Task<ClientResult<Body>> Client::get_with_retry(std::string_view url, std::string_view accept) const {
  co_return co_await fetch(url, accept, options_.max_answer_bytes, 0, true);
}

Task<ClientResult<Body>> Client::get_with_retry(std::string_view url, std::string_view accept,
                                                std::uint64_t max_bytes, std::size_t prepaid) const {
  co_return co_await fetch(url, accept, max_bytes, prepaid, false);
}

Task<ClientResult<Body>> Client::fetch(std::string_view url_view, std::string_view accept, std::uint64_t max_bytes,
                                       std::size_t prepaid, bool decoded) const {
  const std::string url(url_view);
  max_bytes = std::min(max_bytes, options_.max_answer_bytes);
  std::optional<ClientError> kept;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      // A timer: the wait holds no thread.
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, options_.retry_backoff[attempt - 1]);
      co_await pause.async_wait(boost::asio::use_awaitable);
      QN_DEBUG(kLogTarget, "retrying GET", {"url", url}, {"attempt", std::to_string(attempt)});
    }
    Outcome outcome = co_await perform(handles(), "GET", url, token_, accept, Payload{}, options_.timeout, max_bytes,
                                       decoded ? room_source(options_, true) : prepaid_source(options_, prepaid));
    const bool retry = worth_retrying(outcome);
    auto result = single_attempt_result(std::move(outcome), url, max_bytes);
    if (result || !retry) co_return result;
    kept.emplace(std::move(result.error()));
  }
  co_return std::unexpected(std::move(*kept));
}

Task<ClientResult<std::uint64_t>> Client::get_to_file(std::string_view url_view, std::string_view accept,
                                                     std::uint64_t max_bytes,
                                                     std::shared_ptr<quorlan_mcp::common::SpoolFile> file) const {
  const std::string url(url_view);
  max_bytes = std::min(max_bytes, options_.max_answer_bytes);
  const FileSink sink{.file = std::move(file), .work = options_.decode_on};
  std::optional<ClientError> kept;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, options_.retry_backoff[attempt - 1]);
      co_await pause.async_wait(boost::asio::use_awaitable);
      QN_DEBUG(kLogTarget, "retrying GET", {"url", url}, {"attempt", std::to_string(attempt)});
    }
    Outcome outcome = co_await perform(handles(), "GET", url, token_, accept, Payload{}, options_.timeout, max_bytes,
                                       room_source(options_, false), sink);
    const bool retry = worth_retrying(outcome);
    const std::uint64_t spooled = outcome.spooled;
    auto result = single_attempt_result(std::move(outcome), url, max_bytes);
    if (result) co_return spooled;
    if (!retry) co_return std::unexpected(std::move(result.error()));
    kept.emplace(std::move(result.error()));
  }
  co_return std::unexpected(std::move(*kept));
}

Task<ClientResult<Body>> Client::post_json_raw(const std::string& url, const json::Value& body) const {
  const std::string text = json::to_compact(body);
  Payload payload{.kind = Payload::Kind::Json, .json = text, .file = nullptr};
  co_return single_attempt_result(co_await perform(handles(), "POST", url, token_, "application/json", payload,
                                                   options_.timeout, options_.max_answer_bytes, room_source(options_, true)),
                                  url, options_.max_answer_bytes);
}

Task<ClientResult<void>> Client::post_json_no_content(std::string_view path, const json::Value& body) const {
  auto answer = co_await post_json_raw(base_url_ + std::string(path), body);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ClientResult<void>{};
}

Task<ClientResult<void>> Client::delete_(std::string_view path) const {
  const std::string url = base_url_ + std::string(path);
  auto answer = single_attempt_result(co_await perform(handles(), "DELETE", url, token_, "application/json",
                                                      Payload{}, options_.timeout, options_.max_answer_bytes, room_source(options_, false)),
                                     url, options_.max_answer_bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return ClientResult<void>{};
}

Task<ClientResult<Body>> Client::post_multipart(std::string_view path, const MultipartFile& file) const {
  const std::string url = base_url_ + std::string(path);
  Payload payload{.kind = Payload::Kind::Multipart, .json = {}, .file = &file};
  co_return single_attempt_result(co_await perform(handles(), "POST", url, token_, "application/json", payload,
                                                   options_.timeout, options_.max_answer_bytes, room_source(options_, true)),
                                  url, options_.max_answer_bytes);
}

}  // namespace quorlan_client
