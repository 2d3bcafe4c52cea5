#pragma once
// A stand-in for the tracker's REST API in tests: a small HTTP/1.1 server on
// 127.0.0.1 (the kernel picks the port) that runs on its own threads inside the test
// process. It answers from fixtures matched by method and raw request target exactly
// as sent (query string included, nothing decoded), records every request, and can
// misbehave on purpose: stall, break a body off, or send anything as a body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlan_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;    // de-chunked when sent chunked

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct FakeAnswer {
  enum class Fault {
    None,
    Stall,        // send nothing until `stall` has passed (zero: until the client goes)
    CutBody,      // announce the whole body, send half of it, close the connection
    StallInBody,  // send the head and half the body, then stall as above, then close
    Hold,         // send nothing until release_held() (or the client goes), then answer
    Endless,      // send the head (chunked), then `body` as a chunk again and again until the client goes
  };

  std::uint16_t status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  HeaderList headers;                             // sent after the standard ones
  Fault fault = Fault::None;
  std::chrono::milliseconds stall{0};
  std::optional<std::uint64_t> content_length;  // announced in place of the body's own size

  static FakeAnswer json(std::string body, std::uint16_t status = 200);
  static FakeAnswer text(std::uint16_t status, std::string body);
  static FakeAnswer redirect(std::string location, std::uint16_t status = 302);
  static FakeAnswer stalled(std::chrono::milliseconds how_long = {});
  // `answer`, held back until the test calls release_held().
  static FakeAnswer held(FakeAnswer answer);
  static FakeAnswer cut_body(std::string body, std::uint16_t status = 200);
  // A JSON answer that never ends: `piece` over and over.
  static FakeAnswer endless(std::string piece = std::string(65536, ' '));
  // A head announcing `length` body bytes, then nothing until the client goes.
  static FakeAnswer announcing(std::uint64_t length);
};

class FakeTracker {
 public:
  // Listens at once; throws std::system_error when no socket can be bound.
  FakeTracker();
  ~FakeTracker();
  FakeTracker(const FakeTracker&) = delete;
  FakeTracker& operator=(const FakeTracker&) = delete;

  // "http://127.0.0.1:PORT", without a trailing slash.
  std::string base_url() const;
  std::uint16_t port() const;

  // Every request with this method and target gets `answer`.
  void on(std::string_view method, std::string_view target, FakeAnswer answer);
  // One answer per request in this order; the last one repeats.
  void on_sequence(std::string_view method, std::string_view target, std::vector<FakeAnswer> answers);
  // The answer for requests no fixture matches (by default 404 with a JSON body).
  void set_default(FakeAnswer answer);
  // Answers go out in groups of `size`: each request is held until `size` requests
  // are held together (or five seconds pass), so that many are surely in flight at
  // once. Zero, the default: every request is answered as it comes.
  void answer_in_groups(std::size_t size);
  // Lets every held answer go, now and from now on.
  void release_held();
  // Requests whose answers are held now.
  std::size_t held_count() const;
  // Called on the server's threads with each request as it is recorded.
  void on_request(std::function<void(const RecordedRequest&)> observer);

  std::vector<RecordedRequest> requests() const;
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> request_lines() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view target) const;
  std::size_t count(std::string_view method, std::string_view target) const;
  void clear_requests();
  // TCP connections accepted so far (a pooled client opens few).
  std::size_t connections_accepted() const;
  // Body bytes handed to the sockets so far, over all answers.
  std::uint64_t body_bytes_sent() const;
  // Connections accepted and not closed yet.
  std::size_t connections_open() const;
  // Wait until at least `count` requests were recorded, or until exactly `count`
  // connections are open; false when `timeout` ran out first.
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_connections_open(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorlan_test
