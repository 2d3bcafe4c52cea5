#pragma once
// The tracker client's HTTP layer: the Client (base URL, bearer token, the pool of
// libcurl connections it uses), its request primitives, and the error values
// ClientError and ApiError. Every request is a Task: it runs on the calling
// coroutine's event loop and holds no thread while it waits (retry waits included).
// A Client is safe to share between threads; it must outlive the requests made with it.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/memory_budget.hpp"
#include "common/spool.hpp"
#include "common/task.hpp"
#include "quorlan-client/handle_stock.hpp"

namespace quorlan_client {

namespace json = quorlan_mcp::json;
using quorlan_mcp::common::Task;

// The failure of one HTTP exchange.
struct ClientError {
  // A non-2xx answer; `body` is the whole answer as text (invalid UTF-8 replaced).
  struct Http {
    std::uint16_t status = 0;
    std::string url;
    std::string body;
    // The room `body` holds in the client's payload budget; copies of the error share it.
    std::shared_ptr<const quorlan_mcp::common::MemoryBudget::Reservation> room = nullptr;
  };
  // A 2xx answer whose body did not decode as the requested type.
  struct Decode {
    std::string url;
    json::ReadError source;
  };
  // No usable answer: the request could not be built or sent, or the body broke off.
  struct Transport {
    std::string url;
    std::string source;
  };
  // The answer's body went past the most the caller would read (or its head announced
  // more); reading stopped there.
  struct TooLarge {
    std::string url;
    std::uint64_t limit = 0;
  };
  // The process had no memory to spare for a large answer; reading stopped.
  struct Busy {
    std::string url;
  };
  // The answer's body could not be kept in its spool file (its cap, a full disk);
  // reading stopped. `reason` says why, in the spool's words.
  struct Spool {
    std::string url;
    std::string reason;
  };

  std::variant<Http, Decode, Transport, TooLarge, Busy, Spool> kind;

  ClientError(Http e) : kind(std::move(e)) {}
  ClientError(Decode e) : kind(std::move(e)) {}
  ClientError(Transport e) : kind(std::move(e)) {}
  ClientError(TooLarge e) : kind(std::move(e)) {}
  ClientError(Busy e) : kind(std::move(e)) {}
  ClientError(Spool e) : kind(std::move(e)) {}

  template <class V>
  const V* as() const {
    return std::get_if<V>(&kind);
  }
  const std::string& url() const;

  // "HTTP {} from {}: {}", "decode response from {}: {}", "transport error to {}: {}",
  // "the tracker's answer from {} is larger than the {}-byte limit; reading was stopped",
  // "the server is busy: not enough memory is free to read the tracker's answer from {};
  // try again shortly"; a spool failure's reason as it is.
  std::string to_string() const;
};

// The error of every tracker operation.
struct ApiError {
  struct Client {
    ClientError error;
  };
  struct BoardNotFound {
    std::string board;
  };
  struct SprintNotFound {
    std::string sprint;
    std::string board;
  };
  struct Message {
    std::string text;
  };

  std::variant<Client, BoardNotFound, SprintNotFound, Message> kind;

  ApiError(ClientError e) : kind(Client{std::move(e)}) {}
  ApiError(Client e) : kind(std::move(e)) {}
  ApiError(BoardNotFound e) : kind(std::move(e)) {}
  ApiError(SprintNotFound e) : kind(std::move(e)) {}
  ApiError(Message e) : kind(std::move(e)) {}

  static ApiError message(std::string text) { return ApiError(Message{std::move(text)}); }

  template <class V>
  const V* as() const {
    return std::get_if<V>(&kind);
  }

  // The ClientError's own text, "board '{}' not found",
  // "sprint '{}' not found on board '{}'", or the message itself.
  std::string to_string() const;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;
template <class T>
using ApiResult = std::expected<T, ApiError>;

// A failed exchange passed on as the operation's error.
template <class T>
ApiResult<T> to_api_result(ClientResult<T>&& result) {
  if (!result) return std::unexpected(ApiError(std::move(result.error())));
  return std::move(*result);
}

// Waits before the second and the third attempt of a GET.
inline constexpr std::array<std::chrono::milliseconds, 2> RETRY_BACKOFF{std::chrono::milliseconds(200),
                                                                        std::chrono::milliseconds(800)};

// The most body bytes of one tracker answer that a Client reads by default.
inline constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024 * 1024;

// A decoded answer whose body has at least this many bytes keeps room for what is
// built from it (Client::Options::answer_room); a smaller one costs the budget nothing
// more than its body.
inline constexpr std::size_t kKeptAnswerBytes = 256 * 1024;
// The room such an answer keeps, as a multiple of its body: the most the heap holds for
// it on its way to the framed answer, at the printing of a result of large texts (its
// record, their value and the growing text; bench/answer_heap.cpp).
inline constexpr std::size_t kAnswerRoomFactor = 5;

// Each byte other than A-Z, a-z, 0-9 and "-._~" becomes "%XX" (upper-case hex).
std::string percent_encode_unreserved(std::string_view text);

// Bytes as text: UTF-8 with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The decoding rule: exactly one JSON value read as T; a failure is a Decode error
// for `url`.
template <class T>
ClientResult<T> decode_response(std::string_view url, std::string_view body) {
  auto value = json::from_text<T>(body);
  if (!value) return std::unexpected(ClientError::Decode{std::string(url), std::move(value.error())});
  return std::move(*value);
}

// The body of a 2xx answer and the room it holds in the client's payload budget (none
// when small, or without a budget): the room goes back when the value goes, so keep
// the bytes in it for as long as they are held.
struct Body {
  std::string bytes;
  quorlan_mcp::common::MemoryBudget::Reservation room;
};

// One part of a multipart/form-data upload. `content` must stay alive for the call.
struct MultipartFile {
  std::string field_name;
  std::string file_name;
  std::string_view content;
};

class Client {
  struct Passkey {};

 public:
  struct Options {
    // Per attempt: connecting, sending, waiting for the status line, reading the body.
    std::chrono::milliseconds timeout{10'000};
    std::array<std::chrono::milliseconds, 2> retry_backoff = RETRY_BACKOFF;
    // The most body bytes read of any answer: one with more, or announcing more, is
    // dropped as soon as that shows and fails with TooLarge, not tried again.
    std::uint64_t max_answer_bytes = kMaxAnswerBytes;
    // Large answers take their room in this budget (shared with the process's other
    // large payloads); none: only max_answer_bytes bounds them.
    std::shared_ptr<quorlan_mcp::common::MemoryBudget> payloads;
    // Whose room they take: the user the client acts for (empty: nobody's).
    std::string payload_owner;
    // The connections to use, shared with other Clients; none: the Client makes a
    // pool of its own.
    std::shared_ptr<HandleStock> handles;
    // Where an answer's body larger than MemoryBudget::kLargePayloadBytes is decoded
    // and let go (the blocking pool), off the event loop; empty: in place. Smaller
    // bodies are always decoded in place.
    boost::asio::any_io_executor decode_on;
    // Where the room of a decoded body of kKeptAnswerBytes or more goes once the body
    // is let go: kAnswerRoomFactor x the body, asked for once as its announced length
    // comes (a body of unknown length grows to it after), it stands for the value and
    // what the caller builds from it, and the caller gives it back as those go (a tool
    // call's answer room). No room for that: the request fails as Busy. Null: the
    // room goes back with the body.
    std::shared_ptr<quorlan_mcp::common::MemoryBudget::Reservation> answer_room;
  };

  // Removes every trailing "/" from `base_url`; keeps `token` as it is. Fails only
  // when libcurl cannot be set up (never when given a pool).
  static quorlan_mcp::common::Result<std::shared_ptr<Client>> create(std::string_view base_url, std::string token);
  static quorlan_mcp::common::Result<std::shared_ptr<Client>> create(std::string_view base_url, std::string token,
                                                                     Options options);

  Client(Passkey, std::string base_url, std::string token, Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `client`, or a copy sharing its connections and budget whose large decoded answers
  // leave their room in `room` (Options::answer_room); `client` itself when it has no
  // budget or `room` is null.
  static std::shared_ptr<const Client> keeping_answers(
      std::shared_ptr<const Client> client, std::shared_ptr<quorlan_mcp::common::MemoryBudget::Reservation> room);

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }

  // GET of an absolute URL, up to three attempts (transport failures and 5xx answers
  // are retried, after a timer wait); the whole body of the 2xx answer, up to
  // max_answer_bytes.
  Task<ClientResult<Body>> get_with_retry(std::string_view url, std::string_view accept) const;
  // The same, reading no more than `max_bytes` (nor max_answer_bytes) of the body;
  // the caller holds room for `prepaid` bytes of it already.
  Task<ClientResult<Body>> get_with_retry(std::string_view url, std::string_view accept, std::uint64_t max_bytes,
                                          std::size_t prepaid = 0) const;

  // As get_with_retry with `max_bytes`, the body of the 2xx answer written to `file`
  // (emptied first) as it comes, on Options::decode_on (in place without one), never
  // held in memory: the bytes written.
  Task<ClientResult<std::uint64_t>> get_to_file(std::string_view url, std::string_view accept, std::uint64_t max_bytes,
                                                std::shared_ptr<quorlan_mcp::common::SpoolFile> file) const;

  // GET of base_url + path with "application/json", the body decoded as T.
  template <class T>
  Task<ClientResult<T>> get_json(std::string_view path) const {
    std::string url = base_url_ + std::string(path);
    auto body = co_await get_with_retry(url, "application/json");
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return co_await decode<T>(std::move(url), std::move(*body));
  }

  // One POST of `body` as compact JSON; the answer decoded as T.
  template <class T>
  Task<ClientResult<T>> post_json(std::string_view path, const json::Value& body) const {
    std::string url = base_url_ + std::string(path);
    auto answer = co_await post_json_raw(url, body);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return co_await decode<T>(std::move(url), std::move(*answer));
  }

  // One POST of `body` as compact JSON; the answer's body is dropped.
  Task<ClientResult<void>> post_json_no_content(std::string_view path, const json::Value& body) const;

  // One DELETE; the answer's body is dropped.
  Task<ClientResult<void>> delete_(std::string_view path) const;

  // One multipart/form-data POST of a single file part; the 2xx answer's body.
  // A field or file name holding a NUL byte is refused before anything is sent.
  Task<ClientResult<Body>> post_multipart(std::string_view path, const MultipartFile& file) const;

  template <class T>
  Task<ClientResult<T>> post_multipart_json(std::string_view path, const MultipartFile& file) const {
    std::string url = base_url_ + std::string(path);
    auto answer = co_await post_multipart(path, file);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return co_await decode<T>(std::move(url), std::move(*answer));
  }

 private:
  // `body` decoded as T; a large one is decoded, and its bytes let go, on
  // Options::decode_on (one hand-off there and one back), a small one in place. A
  // body kept for the answer takes its room first and leaves it in
  // Options::answer_room once decoded; any other room goes back after the bytes.
  template <class T>
  Task<ClientResult<T>> decode(std::string url, Body body) const {
    const bool keep = keeps_room(body);
    if (!keep && !decodes_elsewhere(body)) co_return decode_response<T>(url, body.bytes);
    if (keep) {
      std::optional<ClientError> no_room = co_await room_for_answer(url, body);
      if (no_room) co_return std::unexpected(std::move(*no_room));
    }
    std::optional<ClientResult<T>> decoded;
    std::function<void()> work = [&decoded, &url, &body] {
      decoded.emplace(decode_response<T>(url, body.bytes));
      std::string().swap(body.bytes);
    };
    if (decodes_elsewhere(body))
      co_await run_on_decoder(std::move(work));
    else
      work();
    if (keep && *decoded) options_.answer_room->absorb(std::move(body.room));
    co_return std::move(*decoded);
  }
  // A GET tried up to three times; `decoded`: its body is decoded for the caller,
  // which keeps room for what is made of it.
  Task<ClientResult<Body>> fetch(std::string_view url, std::string_view accept, std::uint64_t max_bytes,
                                 std::size_t prepaid, bool decoded) const;
  bool keeps_room(const Body& body) const;
  // Grows the room of a body kept for the answer to what its answer will need (it
  // has it already when its length was announced); Busy when that cannot be had.
  Task<std::optional<ClientError>> room_for_answer(const std::string& url, Body& body) const;
  bool decodes_elsewhere(const Body& body) const;
  Task<void> run_on_decoder(std::function<void()> work) const;

  Task<ClientResult<Body>> post_json_raw(const std::string& url, const json::Value& body) const;
  const HandleStock& handles() const;

  std::string base_url_;
  std::string token_;
  Options options_;  // its pool is never null
};

}  // namespace quorlan_client
