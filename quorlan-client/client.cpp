// The HTTP layer of the tracker client on libcurl.
#include "client.hpp"

#include "curl_easy.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace quorlan_client {

namespace {

constexpr std::string_view kLogTarget = "quorlan_client::client";
using curl::header_value_ok;
using curl::wire_url;

// The descriptions of a failed exchange.
constexpr std::string_view kBuilderError = "builder error";
constexpr std::string_view kSendError = "error sending request";
constexpr std::string_view kRedirectError = "error following redirect";
constexpr std::string_view kRequestBodyError = "request or response body error";
constexpr std::string_view kDecodeBodyError = "error decoding response body";

std::string for_url(std::string_view description, std::string_view url) {
  return std::string(description) + " for url (" + std::string(url) + ")";
}

// Whether libcurl can take `url` as an absolute http or https URL. Returns the
// transport description when it cannot.
std::optional<std::string> check_url(const std::string& url, const std::string& original) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::string(kBuilderError);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(parsed, curl_url_cleanup);
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::string(kBuilderError);
  char* scheme = nullptr;
  if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::string(kBuilderError);
  const bool web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  if (!web) return for_url(kBuilderError, original);
  return std::nullopt;
}

// What one exchange came to.
struct Outcome {
  enum class Phase {
    NoResponse,  // nothing usable came back; `failure` says why
    Answered,    // status and the whole body
    BodyBroken,  // status and headers came, the body did not; `failure` says why
  };
  Phase phase = Phase::NoResponse;
  long status = 0;
  std::string body;
  std::string failure;

  static Outcome no_response(std::string failure) {
    return {.phase = Phase::NoResponse, .status = 0, .body = {}, .failure = std::move(failure)};
  }
};

// Filled by libcurl's callbacks during one transfer. Redirect answers come through
// here too: each status line starts a new answer (the body's string stays the same
// object, so it can be the write data).
struct Transfer {
  std::string body;
  long status = 0;
  bool has_location = false;
  bool headers_done = false;

  bool redirecting() const { return headers_done && status >= 300 && status < 400 && has_location; }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (const auto status = curl::status_code_of(line)) {
    transfer = Transfer{};
    transfer.status = *status;
  } else if (curl::ends_head(line)) {
    transfer.headers_done = true;
  } else if (curl::header_value(line, "location")) {
    transfer.has_location = true;
  }
  return size * count;
}

// A multipart/form-data body with one file part, built here rather than by libcurl's
// mime support, which would add a Content-Type to the part that must not be there.
// The body is read in three pieces (head, the caller's bytes, tail), so the file's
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
  std::size_t size() const { return pieces_[0].size() + pieces_[1].size() + pieces_[2].size(); }

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<FormBody*>(user);
    std::size_t room = size * count, written = 0, skip = body.offset_;
    for (std::string_view piece : body.pieces_) {
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      const std::size_t n = std::min(room - written, piece.size() - skip);
      std::memcpy(buffer + written, piece.data() + skip, n);
      written += n;
      skip = 0;
      if (written == room) break;
    }
    body.offset_ += written;
    return written;
  }

  static int seek(void* user, curl_off_t offset, int origin) {
    auto& body = *static_cast<FormBody*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > body.size())
      return CURL_SEEKFUNC_CANTSEEK;
    body.offset_ = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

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
  std::size_t offset_ = 0;
};

Outcome classify(CURLcode code, const Transfer& transfer, const std::string& url) {
  if (code == CURLE_TOO_MANY_REDIRECTS) return Outcome::no_response(for_url(kRedirectError, url));
  if (transfer.redirecting()) {
    // The failure concerns the next hop: its URL was bad, or it could not be reached.
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL)
      return Outcome::no_response(for_url(kRedirectError, url));
    return Outcome::no_response(for_url(kSendError, url));
  }
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return Outcome::no_response(std::string(kBuilderError));
    // The scheme was checked before sending; here libcurl refuses what came back (an
    // answer that is no HTTP, such as HTTP/0.9).
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Outcome::no_response(for_url(kSendError, url));
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return Outcome::no_response(for_url(kRequestBodyError, url));
    default:
      break;
  }
  // An interim 1xx answer is no answer: only a final status line counts.
  if (transfer.headers_done && transfer.status >= 200) {
    return {.phase = Outcome::Phase::BodyBroken,
            .status = transfer.status,
            .body = {},
            .failure = for_url(kDecodeBodyError, url)};
  }
  return Outcome::no_response(for_url(kSendError, url));
}

// What a request needs beyond the URL and the headers.
struct Payload {
  enum class Kind { None, Json, Multipart } kind = Kind::None;
  std::string_view json;
  const MultipartFile* file = nullptr;
};

// The result of a request that is sent once: 2xx body, or the error.
ClientResult<std::string> single_attempt_result(Outcome outcome, const std::string& url) {
  using Phase = Outcome::Phase;
  switch (outcome.phase) {
    case Phase::NoResponse:
      return std::unexpected(ClientError::Transport{url, std::move(outcome.failure)});
    case Phase::BodyBroken:
      if (outcome.status >= 200 && outcome.status <= 299)
        return std::unexpected(ClientError::Transport{url, std::move(outcome.failure)});
      return std::unexpected(ClientError::Http{static_cast<std::uint16_t>(outcome.status), url, {}});
    case Phase::Answered:
      if (outcome.status >= 200 && outcome.status <= 299) return std::move(outcome.body);
      return std::unexpected(
          ClientError::Http{static_cast<std::uint16_t>(outcome.status), url, utf8_lossy(outcome.body)});
  }
  return std::unexpected(ClientError::Transport{url, std::string(kSendError)});
}

// One exchange on a handle from the stock, with this request's own token and time-out.
Outcome perform(curl::EasyPool& handles, const char* method, const std::string& url, const std::string& token,
                std::string_view accept, const Payload& payload, std::chrono::milliseconds timeout) {
  if (!header_value_ok(token) || !header_value_ok(accept)) return Outcome::no_response(std::string(kBuilderError));
  const std::string target = wire_url(url);
  if (auto bad = check_url(target, url)) return Outcome::no_response(std::move(*bad));
  if (payload.kind == Payload::Kind::Multipart && (payload.file->field_name.find('\0') != std::string::npos ||
                                                   payload.file->file_name.find('\0') != std::string::npos))
    return Outcome::no_response(std::string(kBuilderError));

  // The handle goes back to the stock whatever happens below.
  curl::EasyPool::Lease lease(handles);
  CURL* curl = lease.get();
  if (curl == nullptr) return Outcome::no_response(std::string(kBuilderError));

  std::optional<FormBody> form;
  curl::HeaderList headers;
  headers.add("Authorization: Bearer " + token).add("Accept: " + std::string(accept));
  if (payload.kind == Payload::Kind::Json) headers.add("Content-Type: application/json");
  if (payload.kind == Payload::Kind::Multipart) {
    form.emplace(*payload.file);
    headers.add("Content-Type: " + form->content_type());
  }
  headers.add("Expect:");  // no "100-continue" round trip
  if (!headers.ok()) return Outcome::no_response(std::string(kBuilderError));

  Transfer transfer;

  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy tunnel's answer is not ours
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed; libcurl leaves the custom Authorization header out when
  // the next hop is another host, port or scheme.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl::append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  switch (payload.kind) {
    case Payload::Kind::None:
      if (std::strcmp(method, "GET") != 0) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
      break;
    case Payload::Kind::Json:
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.json.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.json.data());
      break;
    case Payload::Kind::Multipart:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &FormBody::read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &*form);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &FormBody::seek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &*form);
      break;
  }

  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return classify(code, transfer, url);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return {.phase = Outcome::Phase::Answered, .status = status, .body = std::move(transfer.body), .failure = {}};
}

}  // namespace

const std::string& ClientError::url() const {
  return std::visit([](const auto& e) -> const std::string& { return e.url; }, kind);
}

std::string ClientError::to_string() const {
  if (const auto* e = as<Http>()) return "HTTP " + std::to_string(e->status) + " from " + e->url + ": " + e->body;
  if (const auto* e = as<Decode>()) return "decode response from " + e->url + ": " + e->source.to_string();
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

curl::EasyPool& Client::handles() const { return options_.connections->handles(); }

quorlan_mcp::common::Result<std::shared_ptr<Client>> Client::create(std::string_view base_url, std::string token) {
  return create(base_url, std::move(token), Options{});
}

quorlan_mcp::common::Result<std::shared_ptr<Client>> Client::create(std::string_view base_url, std::string token,
                                                                    Options options) {
  if (!options.connections) {
    auto own = ConnectionPool::create();
    if (!own) return std::unexpected(std::move(own.error()));
    options.connections = std::move(*own);
  }
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::make_shared<Client>(Passkey{}, std::string(base_url), std::move(token), std::move(options));
}

ClientResult<std::string> Client::get_with_retry(std::string_view url_view, std::string_view accept) const {
  const std::string url(url_view);
  std::optional<ClientError> kept;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(options_.retry_backoff[attempt - 1]);
      QN_DEBUG(kLogTarget, "retrying GET", {"url", url}, {"attempt", std::to_string(attempt)});
    }
    Outcome outcome = perform(handles(), "GET", url, token_, accept, Payload{}, options_.timeout);
    // Only transport failures and 5xx answers are tried again.
    const bool retry = outcome.phase == Outcome::Phase::NoResponse || (outcome.status >= 500 && outcome.status <= 599);
    auto result = single_attempt_result(std::move(outcome), url);
    if (result || !retry) return result;
    kept.emplace(std::move(result.error()));
  }
  return std::unexpected(std::move(*kept));
}

ClientResult<std::string> Client::post_json_raw(const std::string& url, const json::Value& body) const {
  const std::string text = json::to_compact(body);
  Payload payload{.kind = Payload::Kind::Json, .json = text, .file = nullptr};
  return single_attempt_result(perform(handles(), "POST", url, token_, "application/json", payload, options_.timeout), url);
}

ClientResult<void> Client::post_json_no_content(std::string_view path, const json::Value& body) const {
  auto answer = post_json_raw(base_url_ + std::string(path), body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

ClientResult<void> Client::delete_(std::string_view path) const {
  const std::string url = base_url_ + std::string(path);
  auto answer = single_attempt_result(
      perform(handles(), "DELETE", url, token_, "application/json", Payload{}, options_.timeout), url);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

ClientResult<std::string> Client::post_multipart(std::string_view path, const MultipartFile& file) const {
  const std::string url = base_url_ + std::string(path);
  Payload payload{.kind = Payload::Kind::Multipart, .json = {}, .file = &file};
  return single_attempt_result(perform(handles(), "POST", url, token_, "application/json", payload, options_.timeout), url);
}

}  // namespace quorlan_client
