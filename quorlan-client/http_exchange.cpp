// The one place that drives a libcurl transfer.
#include "http_exchange.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/call_on.hpp"
#include "common/exact_capacity.hpp"
#include "common/wake_signal.hpp"
#include "common/text.hpp"
#include "curl_easy.hpp"
#include "curl_multi.hpp"

namespace quorlan_client::http {

namespace {

using quorlan_mcp::common::MemoryBudget;

// The code of a status line ("HTTP/1.1 200 OK" gives 200; 0 when it names none), or
// nothing for any other line.
std::optional<long> status_code_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  long status = 0;
  const auto space = line.find(' ');
  if (space != std::string_view::npos) {
    for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
      status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool ends_head(std::string_view line) { return line == "\r\n" || line == "\n"; }

// The value of a header line of that name, blanks and the line end trimmed, or
// nothing when the line is another header.
std::optional<std::string_view> value_of(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (!quorlan_mcp::common::equal_ignoring_ascii_case(line.substr(0, name.size()), name)) return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// No exception may cross libcurl's C frames: a callback runs its work here, and any
// exception (a failed allocation, say) becomes `failed`, the value that tells libcurl
// to fail this one transfer; `fault`, when given, keeps what was thrown.
template <class Result, class Work>
Result guarded(Result failed, std::exception_ptr* fault, Work&& work) noexcept {
  try {
    return work();
  } catch (...) {
    if (fault != nullptr) *fault = std::current_exception();
    return failed;
  }
}

// A body of several pieces read in order, so none of them is copied; libcurl seeks
// back to the start when it must send the body again.
class PieceReader {
 public:
  explicit PieceReader(std::span<const std::string_view> pieces) : pieces_(pieces) {}

  std::size_t size() const {
    std::size_t total = 0;
    for (std::string_view piece : pieces_) total += piece.size();
    return total;
  }

  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
    return guarded<std::size_t>(CURL_READFUNC_ABORT, nullptr,
                                [&] { return static_cast<PieceReader*>(user)->fill(buffer, size * count); });
  }

  static int seek(void* user, curl_off_t offset, int origin) noexcept {
    return guarded<int>(CURL_SEEKFUNC_FAIL, nullptr, [&] {
      auto& reader = *static_cast<PieceReader*>(user);
      if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > reader.size())
        return CURL_SEEKFUNC_CANTSEEK;
      reader.offset_ = static_cast<std::size_t>(offset);
      return CURL_SEEKFUNC_OK;
    });
  }

 private:
  std::size_t fill(char* buffer, std::size_t room) {
    std::size_t written = 0, skip = offset_;
    for (std::string_view piece : pieces_) {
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
    offset_ += written;
    return written;
  }

  std::span<const std::string_view> pieces_;
  std::size_t offset_ = 0;
};

// The body of a 2xx answer on its way to a spool file: a piece fills on the loop and
// is written on the spool's executor, one write at a time; while one is written and
// the next is full, the transfer is paused, and resumed when the write is done. Shared
// with the writes in flight, which may outlive the exchange.
class SpoolWriter : public std::enable_shared_from_this<SpoolWriter> {
 public:
  enum class Took { taken, pause, failed };

  SpoolWriter(std::shared_ptr<quorlan_mcp::common::SpoolFile> file, boost::asio::any_io_executor work,
              boost::asio::any_io_executor loop)
      : file_(std::move(file)), work_(std::move(work)), loop_(std::move(loop)), wake_(loop_) {}

  void attach(CURL* handle) { handle_ = handle; }
  // The transfer is over: nothing resumes it any more.
  void detach() { handle_ = nullptr; }
  std::uint64_t bytes() const { return bytes_; }
  const std::optional<quorlan_mcp::common::Error>& failure() const { return failed_; }

  Took take(const char* data, std::size_t n) {
    if (failed_) return Took::failed;
    if (busy_ && filling_.size() >= kSpoolPieceBytes) {
      paused_ = true;
      return Took::pause;
    }
    if (filling_.capacity() < kSpoolPieceBytes) filling_.reserve(kSpoolPieceBytes);
    filling_.append(data, n);
    bytes_ += n;
    if (!busy_ && filling_.size() >= kSpoolPieceBytes) start_write();
    return failed_ ? Took::failed : Took::taken;
  }

  // Waits for the write in flight, then (when `flush`) writes what is left; the
  // failure of a write, if any.
  quorlan_mcp::common::Task<quorlan_mcp::common::Status> finish(bool flush) {
    while (true) {
      if (busy_) {
        co_await wake_.wait();
        continue;
      }
      if (failed_) co_return std::unexpected(*failed_);
      if (!flush || filling_.empty()) co_return quorlan_mcp::common::Status{};
      start_write();
    }
  }

 private:
  void start_write() {
    std::string piece = std::move(filling_);
    filling_ = std::string();
    if (!work_) {
      written(file_->append(piece));
      return;
    }
    busy_ = true;
    boost::asio::post(work_, [self = shared_from_this(), piece = std::move(piece)]() mutable {
      auto status = self->file_->append(piece);
      std::string().swap(piece);
      auto loop = self->loop_;
      boost::asio::post(loop, [self = std::move(self), status = std::move(status)]() mutable {
        self->busy_ = false;
        self->written(std::move(status));
      });
    });
  }

  // On the loop, once a write is done.
  void written(quorlan_mcp::common::Status status) {
    if (!status && !failed_) failed_ = std::move(status.error());
    if (!failed_ && filling_.size() >= kSpoolPieceBytes) start_write();
    wake_.notify();
    if (paused_ && handle_ != nullptr) {
      paused_ = false;
      curl::resume(loop_, handle_);
    }
  }

  std::shared_ptr<quorlan_mcp::common::SpoolFile> file_;
  boost::asio::any_io_executor work_;
  boost::asio::any_io_executor loop_;
  quorlan_mcp::common::WakeSignal wake_;
  CURL* handle_ = nullptr;
  std::string filling_;
  std::uint64_t bytes_ = 0;
  bool busy_ = false;
  bool paused_ = false;
  std::optional<quorlan_mcp::common::Error> failed_;
};

// What comes back: the head and the body, never more than `limit` body bytes, with the
// room the body's buffer holds. The first byte past the limit, or a head that
// announces more, ends the transfer (libcurl then reports a write error) before
// anything beyond it is kept. A body whose length the head announces within the limit
// is held in one buffer of that size, taken when its first bytes come; one without
// grows by doubling.
class Reception {
 public:
  // `granted`: room asked for in a round before; `may_wait`: a body that finds no room
  // stops the transfer to ask for it (wanted()), else it fails no_room. `spool`: where
  // a 2xx body goes instead of memory (it takes no room).
  Reception(Response& response, const Request& request, std::optional<MemoryBudget::Reservation> granted,
            bool may_wait, SpoolWriter* spool = nullptr)
      : response_(response), limit_(request.max_body), follow_redirects_(request.follow_redirects),
        budget_(request.budget), owner_(request.payload_owner), prepaid_(request.prepaid),
        factor_(request.room_factor), factor_from_(request.factor_from), granted_(std::move(granted)),
        may_wait_(may_wait), spool_(spool) {}

  // The room the body asked for and did not find: the exchange waits for it, then asks
  // the tracker again.
  std::size_t wanted() const { return wanted_; }
  bool over() const { return over_; }
  bool no_room() const { return no_room_; }
  // What a callback threw (caught there, and the transfer failed on it), or null.
  const std::exception_ptr& fault() const { return fault_; }

  // libcurl hands the head over line by line, each with its line end.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& self = *static_cast<Reception*>(user);
    return guarded<std::size_t>(0, &self.fault_, [&] {
      return self.take_header_line(std::string_view(data, size * count)) ? size * count : 0;
    });
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& self = *static_cast<Reception*>(user);
    return guarded<std::size_t>(CURL_WRITEFUNC_ERROR, &self.fault_, [&]() -> std::size_t {
      if (self.spooling()) return self.spool_body(data, size * count);
      if (self.lacks_room()) return 0;
      return self.take_body(data, size * count) ? size * count : 0;
    });
  }

 private:
  bool take_header_line(std::string_view line) {
    Head& head = response_.head;
    if (const auto status = status_code_of(line)) {
      head.status = *status;
      head.complete = false;
      head.lines.clear();
      length_.reset();
    } else if (ends_head(line)) {
      head.complete = true;
      length_ = announced_length();
      if (length_ && *length_ > limit_) {
        over_ = true;
        return false;
      }
    } else {
      head.lines.append(line);
    }
    return true;
  }

  // The body of a final 2xx answer goes to the spool file, when there is one.
  bool spooling() const {
    const Head& head = response_.head;
    return spool_ != nullptr && head.complete && head.status >= 200 && head.status <= 299;
  }

  std::size_t spool_body(const char* data, std::size_t n) {
    if (n > limit_ - spool_->bytes()) {
      over_ = true;
      return 0;
    }
    switch (spool_->take(data, n)) {
      case SpoolWriter::Took::taken:
        return n;
      case SpoolWriter::Took::pause:
        return CURL_WRITEFUNC_PAUSE;
      case SpoolWriter::Took::failed:
        break;
    }
    return 0;
  }

  bool take_body(const char* data, std::size_t n) {
    std::string& body = response_.body;
    if (n > limit_ - body.size()) {
      over_ = true;
      return false;
    }
    if (body.size() + n > body.capacity()) {
      // The announced length when the bytes fit in it, else doubling; never past the
      // limit, so a body at the limit holds no more.
      std::uint64_t wanted = std::max<std::uint64_t>(2 * body.capacity(), body.size() + n);
      if (length_ && *length_ >= body.size() + n) wanted = *length_;
      const auto capacity = static_cast<std::size_t>(std::min(wanted, limit_));
      if (!make_room(capacity)) return false;
      quorlan_mcp::common::reserve_exactly(body, capacity);
    }
    body.append(data, n);
    return true;
  }

  // The Content-Length of a final answer (the most a uint64 holds when it is larger),
  // or nothing: a redirect that libcurl follows is not the answer, and 204 and 304
  // have no body whatever they announce.
  std::optional<std::uint64_t> announced_length() const {
    const Head& head = response_.head;
    if (head.status < 200 || head.status == 204 || head.status == 304) return std::nullopt;
    if (follow_redirects_ && head.status >= 300 && head.status < 400 && head.header("location")) return std::nullopt;
    const auto length = head.header("content-length");
    if (!length || length->empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *length) {
      if (c < '0' || c > '9') return std::nullopt;  // libcurl refuses it itself
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
        return std::numeric_limits<std::uint64_t>::max();
      value = value * 10 + digit;
    }
    return value;
  }

  // The room an announced body asks for: the most its caller holds of it (an error's
  // body is kept as text only), past what it paid for.
  std::size_t room_for(std::uint64_t length) const {
    if (length <= MemoryBudget::kUncountedBodyBytes) return 0;
    const auto bytes = static_cast<std::size_t>(length);
    const bool success = response_.head.status >= 200 && response_.head.status <= 299;
    const std::size_t most = success && bytes >= factor_from_ ? factor_ * bytes : bytes;
    return most > prepaid_ ? most - prepaid_ : 0;
  }

  // Asks once for an announced body's room as its first bytes come; true when it has
  // none, and the transfer stops.
  bool lacks_room() {
    if (asked_ || budget_ == nullptr || !length_) return false;
    asked_ = true;
    const std::size_t bytes = room_for(*length_);
    if (bytes == 0) return false;
    if (granted_) response_.room = std::move(*std::exchange(granted_, std::nullopt));
    if (response_.room.bytes() >= bytes) return false;
    if (response_.room.bytes() == 0) response_.room = budget_->hold(owner_);
    if (response_.room.try_grow(bytes - response_.room.bytes())) return false;
    if (may_wait_)
      wanted_ = bytes;
    else
      no_room_ = true;
    return true;
  }

  // Room in the budget for a buffer of `capacity` bytes, past what the caller paid for.
  bool make_room(std::size_t capacity) {
    if (budget_ == nullptr || capacity <= prepaid_ || capacity <= MemoryBudget::kUncountedBodyBytes) return true;
    auto& room = response_.room;
    const std::size_t needed = capacity - prepaid_;
    if (needed <= room.bytes()) return true;
    if (room.bytes() == 0) room = budget_->hold(owner_);
    if (!room.try_grow(needed - room.bytes())) {
      no_room_ = true;
      return false;
    }
    return true;
  }

  Response& response_;
  std::uint64_t limit_;
  bool follow_redirects_;
  quorlan_mcp::common::MemoryBudget* budget_;
  std::string_view owner_;
  std::size_t prepaid_;
  std::size_t factor_;
  std::size_t factor_from_;
  std::optional<MemoryBudget::Reservation> granted_;
  bool may_wait_;
  SpoolWriter* spool_;
  bool asked_ = false;
  std::size_t wanted_ = 0;
  std::optional<std::uint64_t> length_;  // announced by the final answer's head
  bool over_ = false;
  bool no_room_ = false;
  std::exception_ptr fault_;
};

Failure::Kind kind_of(CURLcode code) {
  using Kind = Failure::Kind;
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return Kind::malformed_url;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Kind::unsupported_protocol;
    case CURLE_TOO_MANY_REDIRECTS:
      return Kind::too_many_redirects;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return Kind::request_body;
    case CURLE_OUT_OF_MEMORY:
      return Kind::out_of_memory;
    default:
      return Kind::transfer;
  }
}

std::unexpected<Failure> failed(Failure::Kind kind, std::string reason, Head head = {}) {
  return std::unexpected(Failure{.kind = kind, .reason = std::move(reason), .head = std::move(head)});
}

// The failure of a transfer whose callback threw: an allocation that failed is no
// room for the answer, as when the budget has none.
std::unexpected<Failure> failed_by(const std::exception_ptr& fault, std::size_t kept, Head head) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  } catch (const std::exception& e) {
    return failed(Failure::Kind::transfer, std::string("receiving the answer failed: ") + e.what(), std::move(head));
  } catch (...) {
    return failed(Failure::Kind::transfer, "receiving the answer failed", std::move(head));
  }
  return failed(Failure::Kind::no_room, "out of memory receiving the answer, after " + std::to_string(kept) + " body bytes",
                std::move(head));
}

}  // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
  std::string_view rest = lines;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    if (const auto value = value_of(line, name)) return value;
    rest.remove_prefix(line.size());
  }
  return std::nullopt;
}

bool header_value_ok(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

UrlCheck check_url(std::string_view url) {
  const std::string target = curl::wire_url(std::string(url));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return UrlCheck::malformed;
  if (curl_url_set(parsed.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return UrlCheck::malformed;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return UrlCheck::malformed;
  const bool web = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  return web ? UrlCheck::web : UrlCheck::other_scheme;
}

quorlan_mcp::common::Task<Outcome> exchange(const HandleStock& pool, const Request& request) {
  using Kind = Failure::Kind;
  for (const auto& line : request.headers) {
    if (!header_value_ok(line)) co_return failed(Kind::header, "invalid HTTP header value");
  }

  // The handle goes back to the stock whatever happens below.
  curl::EasyPool::Lease lease(pool.handles());
  CURL* handle = lease.get();
  if (handle == nullptr) co_return failed(Kind::setup, "no libcurl handle");

  curl::HeaderList headers;
  for (const auto& line : request.headers) headers.add(line);
  headers.add("Expect:");  // no "100-continue" round trip
  if (!headers.ok()) co_return failed(Kind::setup, "out of memory building the headers");

  if (auto limited = curl::limit_protocols(handle, request.follow_redirects); !limited)
    co_return failed(Kind::setup, limited.error().message());

  const std::string target = curl::wire_url(std::string(request.url));
  std::array<char, CURL_ERROR_SIZE> message{};
  std::optional<MemoryBudget::Reservation> granted;
  const auto loop = co_await boost::asio::this_coro::executor;
  for (int round = 0;; ++round) {
    Response response;
    PieceReader reader(request.body);
    // Each round starts the spool file afresh.
    std::shared_ptr<SpoolWriter> spool;
    if (request.spool_file) {
      if (request.spool_file->size() > 0) {
        quorlan_mcp::common::Status cleared;
        const auto clear = [file = request.spool_file] { return file->clear(); };
        if (request.spool_work)
          cleared = co_await quorlan_mcp::common::call_on(request.spool_work, clear);
        else
          cleared = clear();
        if (!cleared) co_return failed(Kind::spool, cleared.error().message());
      }
      spool = std::make_shared<SpoolWriter>(request.spool_file, request.spool_work, loop);
      spool->attach(handle);
    }
    // Nothing resumes the transfer once this round is over.
    struct Detach {
      SpoolWriter* writer;
      ~Detach() {
        if (writer != nullptr) writer->detach();
      }
    } detach{spool.get()};
    // A GET whose answer finds no room waits for it holding nothing, then asks again.
    const bool may_wait = request.budget != nullptr && request.method == "GET" && round == 0;
    Reception reception(response, request, std::move(granted), may_wait, spool.get());

    curl_easy_setopt(handle, CURLOPT_URL, target.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message.data());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy tunnel's answer is not ours
    if (request.connect_timeout.count() > 0)
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.total_timeout.count() > 0)
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.follow_redirects) {
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
      curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
    } else {
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Reception::on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reception);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Reception::on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &reception);

    const bool post = request.method == "POST";
    if (post || !request.body.empty()) {
      if (request.body.size() <= 1) {
        const std::string_view only = request.body.empty() ? std::string_view() : request.body.front();
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(only.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, only.empty() ? "" : only.data());
      } else {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(reader.size()));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, &PieceReader::read);
        curl_easy_setopt(handle, CURLOPT_READDATA, &reader);
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &PieceReader::seek);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, &reader);
      }
    }
    if (!post && request.method != "GET") {
      const std::string method(request.method);
      curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode code = co_await curl::perform(handle);
    // The handle goes back to the stock; it must not point at this frame any more.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    if (spool) {
      spool->detach();
      const bool whole = code == CURLE_OK && !reception.over() && !reception.fault() && reception.wanted() == 0;
      auto flushed = co_await spool->finish(whole);
      if (!flushed) co_return failed(Kind::spool, flushed.error().message(), std::move(response.head));
      if (spool->failure()) co_return failed(Kind::spool, spool->failure()->message(), std::move(response.head));
      response.spooled = spool->bytes();
    }
    if (reception.wanted() > 0) {
      // The wait is bounded as the exchange is: by its time-out, when it has one.
      const auto limit =
          request.total_timeout.count() > 0 ? request.total_timeout : MemoryBudget::kDefaultLimit;
      granted = co_await request.budget->reserve(std::string(request.payload_owner), reception.wanted(), limit);
      if (!granted)
        co_return failed(Kind::no_room, "no room for a body of " + std::to_string(reception.wanted()) + " bytes",
                         std::move(response.head));
      continue;
    }
    if (reception.fault()) co_return failed_by(reception.fault(), response.body.size(), std::move(response.head));
    if (reception.no_room())
      co_return failed(Kind::no_room, "no room for a body past " + std::to_string(response.body.capacity()) + " bytes",
                       std::move(response.head));
    if (reception.over())
      co_return failed(Kind::body_too_large, "body larger than " + std::to_string(request.max_body) + " bytes",
                       std::move(response.head));
    if (code != CURLE_OK) {
      std::string reason = message[0] != '\0' ? std::string(message.data()) : std::string(curl_easy_strerror(code));
      co_return failed(kind_of(code), std::move(reason), std::move(response.head));
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.head.status = status;
    co_return response;
  }
}

}  // namespace quorlan_client::http
