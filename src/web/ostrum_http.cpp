// The Ostrum HTTP client on libcurl.
#include "web/ostrum_http.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/base64.hpp"
#include "quorlan-client/curl_easy.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web {

namespace curl = quorlan_client::curl;

namespace {

// Filled by libcurl's header callback. Each status line starts a new answer (an
// interim 1xx answer is replaced by the final one).
struct Head {
  // Set only by a status line; it stays 0 if no status line arrives, and each later status line
  // overwrites it, so it ends up holding the last (final) answer's code.
  long status = 0;
  bool complete = false;
  std::optional<std::string> content_type;
};

// Resets the whole Head on each status line, so a Content-Type from an interim 1xx block never
// reaches the final answer. Only the first Content-Type after the last status line is kept.
// Returning size * count tells libcurl the whole line was taken; libcurl aborts the transfer on
// any other count.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& head = *static_cast<Head*>(user);
  const std::string_view line(data, size * count);
  if (const auto status = curl::status_code_of(line)) {
    head = Head{};
    head.status = *status;
  } else if (curl::ends_head(line)) {
    head.complete = true;
  } else if (!head.content_type) {
    if (const auto value = curl::header_value(line, "content-type")) head.content_type = std::string(*value);
  }
  return size * count;
}

OstrumHttp::Failure failure(OstrumHttp::Failure::Kind kind, std::string reason) {
  return OstrumHttp::Failure{.kind = kind, .reason = std::move(reason)};
}

}  // namespace

// A stock of libcurl easy handles, leased for one call at a time and reused across calls.
class OstrumHttp::Pool : public curl::EasyPool {};

// Admits a bounded number of calls at once; a call beyond waits for a place, for a
// bounded time.
class OstrumHttp::Gate {
 public:
  // A limit of 0 becomes 1, so calls still pass one at a time instead of all timing out.
  explicit Gate(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  // False when no place came free within `wait`.
  bool enter(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The predicate is rechecked after every wake-up, spurious ones included; at the deadline
    // wait_for returns its last value, and false leaves running_ untouched.
    if (!freed_.wait_for(lock, wait, [this] { return running_ < limit_; })) return false;
    ++running_;
    return true;
  }

  // Called only through Admission's destructor. The count is lowered under the lock and the
  // wake-up sent after it, and one waiter is woken because one place came free.
  void leave() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    freed_.notify_one();
  }

  // A place held for one call.
  class Admission {
   public:
    // Does not enter the gate itself: perform builds it only after enter returned true, so its
    // destructor releases that place on every return path.
    explicit Admission(Gate& gate) : gate_(gate) {}
    ~Admission() { gate_.leave(); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

   private:
    Gate& gate_;
  };

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
};

struct OstrumHttp::Request {
  bool post = false;
  std::string url;
  // A view only: the caller's buffer must outlive perform, and post_form passes form_body through
  // uncopied.
  std::string_view body;
  std::vector<std::string> headers;  // whole "Name: value" lines
};

OstrumHttp::OstrumHttp(Passkey, Options options)
    : options_(options), pool_(std::make_unique<Pool>()), gate_(std::make_unique<Gate>(options.max_in_flight)) {}
OstrumHttp::~OstrumHttp() = default;

common::Result<std::shared_ptr<OstrumHttp>> OstrumHttp::create() { return create(Options{}); }

// Readies libcurl and libsodium before any client exists; Passkey is private, so only create can
// build one.
common::Result<std::shared_ptr<OstrumHttp>> OstrumHttp::create(Options options) {
  if (auto ready = curl::ensure_ready(); !ready) return std::unexpected(std::move(ready.error()));
  if (sodium_init() < 0) return common::fail("the HTTP client could not be initialised: libsodium");
  return std::make_shared<OstrumHttp>(Passkey{}, options);
}

OstrumHttp::Outcome OstrumHttp::post_form(std::string_view url, std::string_view form_body,
                                          const std::optional<BasicAuth>& auth) const {
  Request request{.post = true, .url = std::string(url), .body = form_body, .headers = {}};
  request.headers.push_back("Accept: application/json");
  request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
  // User and password are joined by ":" as given, then base64-encoded; neither is escaped.
  if (auth) request.headers.push_back("Authorization: Basic " + common::base64_encode(auth->user + ":" + auth->password));
  return perform(request);
}

OstrumHttp::Outcome OstrumHttp::get_with_bearer(std::string_view url, std::string_view token) const {
  Request request{.post = false, .url = std::string(url), .body = {}, .headers = {}};
  request.headers.push_back("Authorization: Bearer " + std::string(token));
  request.headers.push_back("Accept: application/json");
  return perform(request);
}

OstrumHttp::Outcome OstrumHttp::perform(const Request& request) const {
  using Kind = Failure::Kind;
  // Every line is checked before any is added, so a bad header fails as Build before the gate is
  // entered or anything is sent.
  for (const auto& line : request.headers) {
    if (!curl::header_value_ok(line)) return std::unexpected(failure(Kind::Build, "invalid HTTP header value"));
  }
  curl::HeaderList headers;
  for (const auto& line : request.headers) headers.add(line);
  // A header with an empty value makes libcurl drop its own Expect header.
  headers.add("Expect:");  // no "100-continue" round trip
  if (!headers.ok()) return std::unexpected(failure(Kind::Build, "out of memory building the headers"));

  // Entered only after the headers are built, so Build failures never hold a place; a wait beyond
  // queue_timeout is reported as Send.
  if (!gate_->enter(options_.queue_timeout))
    return std::unexpected(failure(Kind::Send, "too many Ostrum requests in flight"));
  // Declared before the lease, so the handle is returned to the stock before the place in the gate
  // is freed.
  const Gate::Admission admitted(*gate_);
  curl::EasyPool::Lease lease(*pool_);
  CURL* handle = lease.get();
  // A failed lease returns Build; the admission still frees its place.
  if (handle == nullptr) return std::unexpected(failure(Kind::Build, "no libcurl handle"));

  const std::string target = curl::wire_url(request.url);
  // Zero-filled so that message[0] shows afterwards whether libcurl wrote a detail.
  std::array<char, CURL_ERROR_SIZE> message{};
  Head head;
  std::string body;
  curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message.data());
  // libcurl then uses no signals for its time-outs, which multi-threaded use requires.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  // Any other scheme fails in curl_easy_perform and is reported as Send.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx comes back as a Response with its Location unfollowed.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl::append_to_string);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
  if (request.post) {
    // An explicit size, so the view need not be NUL-terminated.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // An empty view may have a null data(); "" keeps the pointer non-null for a zero-length body.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  }

  const CURLcode code = curl_easy_perform(handle);
  // The handle goes back to the stock; it must not point at this frame any more.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    // libcurl's own detail when it left one, else the generic text for the code.
    std::string reason = message[0] != '\0' ? std::string(message.data()) : std::string(curl_easy_strerror(code));
    // A URL libcurl will not use (a scheme other than http or https) is a request
    // that could not be sent, like an unreachable host; only headers and memory make
    // the request itself unbuildable.
    if (code == CURLE_OUT_OF_MEMORY) return std::unexpected(failure(Kind::Build, std::move(reason)));
    // A complete head with a final status means the failure came during the body. A 200 head
    // followed by a dropped connection is Body; a time-out before any status line is Send.
    if (head.complete && head.status >= 200) return std::unexpected(failure(Kind::Body, std::move(reason)));
    return std::unexpected(failure(Kind::Send, std::move(reason)));
  }
  long status = 0;
  // The status libcurl reports for the final answer, not head.status.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return Response{
      .status = static_cast<std::uint16_t>(status), .content_type = std::move(head.content_type), .body = std::move(body)};
}

// An unknown code such as 799 gives "799 <unknown status code>".
std::string OstrumHttp::Response::status_text() const {
  const std::string_view reason = http::reason_phrase(status);
  return std::to_string(status) + " " + std::string(reason.empty() ? "<unknown status code>" : reason);
}

}  // namespace quorlan_mcp::web
