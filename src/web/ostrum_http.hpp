#pragma once
// The service's HTTP client for Ostrum's OAuth and identity endpoints. It follows no
// redirects and sets no time-out of its own; every call blocks the calling thread.
// One client is shared read-only by all requests (it keeps a stock of connections).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::web {

class OstrumHttp {
  struct Passkey {};

 public:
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
      Build,  // the request could not be prepared (a header); nothing was sent
      Send,   // no answer: connecting, sending or waiting for the status line failed
      Body,   // the status line and headers came, the body broke off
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

  // Fails only when libcurl cannot be set up.
  static common::Result<std::shared_ptr<OstrumHttp>> create();

  explicit OstrumHttp(Passkey);
  ~OstrumHttp();
  OstrumHttp(const OstrumHttp&) = delete;
  OstrumHttp& operator=(const OstrumHttp&) = delete;

  // POST of an already form-urlencoded body, with "Accept: application/json" and
  // "Content-Type: application/x-www-form-urlencoded", and Basic auth when given.
  Outcome post_form(std::string_view url, std::string_view form_body, const std::optional<BasicAuth>& auth) const;

  // GET with "Authorization: Bearer {token}" and "Accept: application/json".
  Outcome get_with_bearer(std::string_view url, std::string_view token) const;

 private:
  class Pool;
  struct Request;
  Outcome perform(const Request& request) const;

  std::unique_ptr<Pool> pool_;
};

}  // namespace quorlan_mcp::web
