#pragma once
// The service's HTTP client for Ostrum's OAuth and identity endpoints. It follows no
// redirects; every call is bounded by a connect and a total time-out and by the size
// of the answer's body, and at most a set number of calls are in flight at once (a
// call beyond waits, for a bounded time). Every call is a Task on the calling
// coroutine's event loop: neither the exchange nor the wait for a place holds a
// thread. One client is shared by all requests and event loops (it keeps a stock of
// connections).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/task.hpp"
#include "common/work_lane.hpp"

namespace quorlan_client {
class HandleStock;
}

namespace quorlan_mcp::web::oauth_ostrum {

class OstrumHttp {
  struct Passkey {};

 public:
  static constexpr std::uint64_t kMaxAnswerBytes = 1024 * 1024;

  // A complete answer, whatever its status.
  struct Response {
    std::uint16_t status = 0;
    std::optional<std::string> content_type;  // the first Content-Type header, blanks trimmed
    std::string body;                         // raw bytes

    // The status with its standard reason phrase, as in "404 Not Found".
    std::string status_text() const;
  };

  // An exchange that produced no complete answer.
  struct Failure {
    enum class Kind {
      Build,     // the request could not be prepared (a header); nothing was sent
      Send,      // no answer: connecting, sending or waiting for the status line failed
      Body,      // the status line and headers came, the body broke off
      TooLarge,  // the body passed max_answer_bytes, or its head announced more; reading stopped
    };
    Kind kind = Kind::Send;
    std::string reason;
  };

  using Outcome = std::expected<Response, Failure>;

  // HTTP Basic credentials, sent as "Basic " + base64(user ":" password) as given.
  struct BasicAuth {
    std::string user;
    std::string password;
  };

  struct Options {
    std::chrono::milliseconds connect_timeout{10'000};
    // The whole exchange, connecting included.
    std::chrono::milliseconds total_timeout{10'000};
    std::size_t max_in_flight = 32;
    // How long a call beyond max_in_flight waits for a free place before it fails
    // as a request that could not be sent.
    std::chrono::milliseconds queue_timeout{10'000};
    // The most body bytes read of an answer: one with more, or announcing more, ends
    // the exchange as soon as that shows.
    std::uint64_t max_answer_bytes = kMaxAnswerBytes;
  };

  // Fails only when libcurl cannot be set up.
  static common::Result<std::shared_ptr<OstrumHttp>> create();
  static common::Result<std::shared_ptr<OstrumHttp>> create(Options options);

  OstrumHttp(Passkey, Options options, std::shared_ptr<quorlan_client::HandleStock> handles);
  ~OstrumHttp();
  OstrumHttp(const OstrumHttp&) = delete;
  OstrumHttp& operator=(const OstrumHttp&) = delete;

  // POST of an already form-urlencoded body, with "Accept: application/json" and
  // "Content-Type: application/x-www-form-urlencoded", and Basic auth when given.
  // The arguments must outlive the call (await it in the expression that makes it).
  common::Task<Outcome> post_form(std::string_view url, std::string_view form_body,
                                  const std::optional<BasicAuth>& auth) const;

  // GET with "Authorization: Bearer {token}" and "Accept: application/json".
  common::Task<Outcome> get_with_bearer(std::string_view url, std::string_view token) const;

 private:
  struct Request;
  common::Task<Outcome> perform(Request request) const;

  Options options_;
  std::shared_ptr<quorlan_client::HandleStock> handles_;
  mutable common::WorkLane places_;  // the calls in flight, and those waiting for a place
};

}  // namespace quorlan_mcp::web::oauth_ostrum
