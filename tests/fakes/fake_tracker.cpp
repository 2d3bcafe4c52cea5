// The fake tracker: one accepting thread and one thread per connection, plain
// blocking sockets. Every wait polls in short steps so that stopping is prompt.
#include "fakes/fake_tracker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace quorlan_test {

namespace {

// Every wait below polls in steps of this many milliseconds, so a set stopping flag is seen within
// about one step. stall also sleeps this long when the peer has unread data.
constexpr int kPollStepMs = 20;

// Case-insensitive comparison that folds only ASCII A-Z. It serves header names and the values
// "100-continue", "chunked" and "close". Strings of different length are unequal at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Strips spaces and tabs at the front, and spaces, tabs and CR at the back. A leading CR stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Only the text after the number on the status line comes from here. Any status not listed gets
// "Status", so 418 goes out as "HTTP/1.1 418 Status".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// A connected socket, closed when it goes.
class Socket {
 public:
  // Takes ownership of `fd`. A negative value means no descriptor, and the destructor then closes
  // nothing.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copies are deleted so each descriptor is closed exactly once.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads, writes and waits on one connection; false means the peer went or the fake stops.
class Connection {
 public:
  // Keeps a reference to the stopping flag, so the flag must outlive the connection. In serve it
  // is the State's flag.
  Connection(int fd, const std::atomic<bool>& stopping) : socket_(fd), stopping_(stopping) {}

  // Appends whatever arrives next to `buffer_`.
  bool fill() {
    // A poll error other than EINTR ends the connection, while a timeout or EINTR just loops. recv
    // returning 0 (peer closed) or failing also ends it. Each call returns after one recv of up to
    // 16 KiB, so callers loop until they have what they need.
    while (!stopping_) {
      pollfd p{socket_.fd(), POLLIN, 0};
      const int ready = ::poll(&p, 1, kPollStepMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(socket_.fd(), chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  // One line ending in CRLF, without it.
  std::optional<std::string> line() {
    for (;;) {
      // Only CRLF ends a line; a bare LF does not. The line and its CRLF leave the buffer
      // together, and bytes after it stay for the next read.
      const auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string out = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }

  // Fills until `count` bytes are buffered, then hands out exactly those. Any surplus stays in the
  // buffer for the next line or request.
  std::optional<std::string> bytes(std::size_t count) {
    while (buffer_.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a closed peer yield an error instead of SIGPIPE for the whole test
      // process. This loop blocks and never looks at the stopping flag.
      const ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // As send, but gives up when the fake stops while the peer reads nothing.
  bool send_unless_stopping(std::string_view data) {
    // Waits for writability in steps, then writes with MSG_DONTWAIT so no write blocks past the
    // poll. EAGAIN and EINTR retry. It returns true only when every byte went out, and false when
    // stopping leaves data unsent.
    while (!data.empty() && !stopping_) {
      pollfd p{socket_.fd(), POLLOUT, 0};
      const int ready = ::poll(&p, 1, kPollStepMs);
      if (ready < 0 && errno != EINTR) return false;
      if (ready <= 0) continue;
      const ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return data.empty();
  }

  // Waits `how_long` (zero: without end) or until `released` is set; false when the
  // peer closed or the fake stops.
  bool stall(std::chrono::milliseconds how_long, const std::atomic<bool>* released = nullptr) {
    // A zero `how_long` means no deadline. When data arrives, it is peeked and not consumed, so a
    // pipelined request stays readable. Once the peer has sent data, poll keeps reporting it, so
    // sleeping a step avoids a busy loop. A peek of 0 bytes means the peer closed.
    const auto until = std::chrono::steady_clock::now() + how_long;
    while (!stopping_) {
      if (how_long.count() > 0 && std::chrono::steady_clock::now() >= until) return true;
      if (released && *released) return true;
      pollfd p{socket_.fd(), POLLIN, 0};
      if (::poll(&p, 1, kPollStepMs) > 0) {
        char probe;
        const ssize_t n = ::recv(socket_.fd(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
        if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
      }
    }
    return false;
  }

 private:
  Socket socket_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
};

// Base 10 serves Content-Length and base 16 serves chunk sizes. In hex, ';' stops the parse, so
// "1a;name=x" gives 26. An empty or blank text, or any other character, gives nullopt.
std::optional<std::size_t> parse_size(std::string_view text, int base) {
  std::size_t value = 0;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (base == 16 && c == ';')
      break;  // chunk extension
    else
      return std::nullopt;
    value = value * base + digit;
  }
  return value;
}

// Reads one request: head, then a body by Content-Length or chunked coding.
std::optional<RecordedRequest> read_request(Connection& conn) {
  // Blank lines before the request line are skipped.
  auto request_line = conn.line();
  while (request_line && request_line->empty()) request_line = conn.line();
  if (!request_line) return std::nullopt;

  RecordedRequest request;
  // The line splits at its first two spaces: "GET /a?b HTTP/1.1" gives method "GET" and target
  // "/a?b". The version is ignored, and a line with fewer than two spaces ends the connection.
  const auto first_space = request_line->find(' ');
  const auto second_space = request_line->find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.method = request_line->substr(0, first_space);
  request.target = request_line->substr(first_space + 1, second_space - first_space - 1);

  // Headers are read until the blank line. A line without a colon fails the whole request. Names
  // keep their case, and duplicates are all kept in order.
  for (;;) {
    auto header = conn.line();
    if (!header) return std::nullopt;
    if (header->empty()) break;
    const auto colon = header->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // Leading blanks are dropped; trailing ones are kept, so tests see the value as sent.
    std::string_view value = std::string_view(*header).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.emplace_back(header->substr(0, colon), std::string(value));
  }

  // The interim answer goes out before the body is read, for clients that wait for it before
  // sending the body.
  if (auto expect = request.header("Expect"); expect && iequals(*expect, "100-continue")) {
    if (!conn.send("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }

  // Chunked coding wins over Content-Length. Each chunk is read with its trailing CRLF (size + 2
  // bytes), but only `size` bytes are kept, and the CRLF is not checked. Trailer lines after the
  // zero chunk are dropped. "5\r\nhello\r\n0\r\n\r\n" gives the body "hello".
  const auto coding = request.header("Transfer-Encoding");
  if (coding && iequals(trim(*coding), "chunked")) {
    for (;;) {
      auto size_line = conn.line();
      if (!size_line) return std::nullopt;
      const auto size_or = parse_size(*size_line, 16);
      if (!size_or) return std::nullopt;
      const std::size_t size = *size_or;
      if (size == 0) {
        for (auto trailer = conn.line(); trailer && !trailer->empty(); trailer = conn.line()) {
        }
        break;
      }
      auto chunk = conn.bytes(size + 2);
      if (!chunk) return std::nullopt;
      request.body.append(*chunk, 0, size);
    }
  } else if (auto length = request.header("Content-Length")) {
    const auto size = parse_size(*length, 10);
    if (!size) return std::nullopt;
    auto body = conn.bytes(*size);
    if (!body) return std::nullopt;
    request.body = std::move(*body);
  }
  return request;
}

// Sends one answer; false when the connection must end.
bool send_answer(Connection& conn, const FakeAnswer& answer, const std::atomic<bool>& released,
                 std::atomic<std::size_t>& holding, std::atomic<std::uint64_t>& body_bytes) {
  using Fault = FakeAnswer::Fault;
  // The stall comes before any byte of the head. With a zero stall this only ends when the client
  // leaves or the fake stops, and both return false, so no answer goes out.
  if (answer.fault == Fault::Stall) {
    if (!conn.stall(answer.stall)) return false;
  }
  // `holding` is raised only while waiting, which is what held_count reports. `released` is never
  // reset, so every later Hold passes at once.
  if (answer.fault == Fault::Hold) {
    ++holding;
    const bool let_go = conn.stall({}, &released);
    --holding;
    if (!let_go) return false;
  }
  // 1xx, 204 and 304 answers get neither a Content-Length nor a body, even when `body` is set.
  const bool bodiless = answer.status < 200 || answer.status == 204 || answer.status == 304;
  std::string head =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + std::string(reason_phrase(answer.status)) + "\r\n";
  if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
  // Content-Length is the announced `content_length` when set, else the body's size.
  // announcing(1000) gives "Content-Length: 1000" over an empty body. Extra headers follow these,
  // so a fixture can add a second one of the same name.
  if (answer.fault == Fault::Endless)
    head += "Transfer-Encoding: chunked\r\n";
  else if (!bodiless)
    head += "Content-Length: " + std::to_string(answer.content_length.value_or(answer.body.size())) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (bodiless) return conn.send(head);
  // A whole answer goes out in one write, so small answers cost one packet.
  if (answer.fault == Fault::None || answer.fault == Fault::Stall || answer.fault == Fault::Hold) {
    if (!conn.send(head + answer.body)) return false;
    // Bytes are counted only after the send succeeds.
    body_bytes += answer.body.size();
    return true;
  }
  // Only CutBody, StallInBody and Endless reach here, so the head goes out alone.
  if (!conn.send(head)) return false;
  // The first size/2 bytes, rounded down: a 5-byte body sends 2. For announcing the body is empty,
  // so nothing is sent.
  const std::string_view half = std::string_view(answer.body).substr(0, answer.body.size() / 2);

  switch (answer.fault) {
    case Fault::None:
    case Fault::Stall:
    case Fault::Hold:
      return true;  // sent whole above
    // Returning false makes serve close the socket, so the client gets fewer bytes than announced.
    case Fault::CutBody:
      if (conn.send(half)) body_bytes += half.size();
      return false;
    case Fault::StallInBody:
      if (conn.send(half)) {
        body_bytes += half.size();
        // The stall length comes from `stall`; announcing leaves it at zero, so this waits until
        // the client leaves or the fake stops. The connection is closed either way.
        conn.stall(answer.stall);
      }
      return false;
    case Fault::Endless: {
      // An empty piece would make a zero-size chunk, which ends a chunked body, so it is refused.
      // A 65536-byte piece goes out as "10000\r\n", the piece and then CRLF. Only the piece's
      // bytes are counted, once per whole chunk sent.
      if (answer.body.empty()) return false;
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", answer.body.size());
      const std::string chunk = size + answer.body + "\r\n";
      while (conn.send_unless_stopping(chunk)) body_bytes += answer.body.size();
      return false;
    }
  }
  return false;
}

// Answers are given in order. `next` counts requests, and answer_for clamps the index to the last
// answer.
struct Route {
  std::vector<FakeAnswer> answers;
  std::size_t next = 0;
};

struct Worker {
  std::thread thread;
  // Shared with the worker's thread, which sets it as its last step, so the acceptor joins only
  // threads that are about to finish.
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

// Returns the first match when a name repeats.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Counts repeats: two "Accept" lines give 2.
std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& entry : headers) n += iequals(entry.first, name) ? 1 : 0;
  return n;
}

// The Content-Type is the struct's default, application/json.
FakeAnswer FakeAnswer::json(std::string body, std::uint16_t status) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

FakeAnswer FakeAnswer::text(std::uint16_t status, std::string body) {
  FakeAnswer answer = json(std::move(body), status);
  answer.content_type = "text/plain; charset=utf-8";
  return answer;
}

// Empty body, so it goes out with Content-Length 0 and, after the clear, no Content-Type.
FakeAnswer FakeAnswer::redirect(std::string location, std::uint16_t status) {
  FakeAnswer answer = json("", status);
  answer.content_type.clear();
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

// "[]" is sent once the stall passes. The default zero stall never passes.
FakeAnswer FakeAnswer::stalled(std::chrono::milliseconds how_long) {
  FakeAnswer answer = json("[]");
  answer.fault = Fault::Stall;
  answer.stall = how_long;
  return answer;
}

FakeAnswer FakeAnswer::cut_body(std::string body, std::uint16_t status) {
  FakeAnswer answer = json(std::move(body), status);
  answer.fault = Fault::CutBody;
  return answer;
}

FakeAnswer FakeAnswer::endless(std::string piece) {
  FakeAnswer answer = json(std::move(piece));
  answer.fault = Fault::Endless;
  return answer;
}

// The body is empty, so only the head announcing `length` goes out. `stall` stays zero.
FakeAnswer FakeAnswer::announcing(std::uint64_t length) {
  FakeAnswer answer = json("");
  answer.content_length = length;
  answer.fault = Fault::StallInBody;
  return answer;
}

// Everything else in `answer` is kept.
FakeAnswer FakeAnswer::held(FakeAnswer answer) {
  answer.fault = Fault::Hold;
  return answer;
}

// Shared by the owning tracker, the acceptor thread and the worker threads. Atomics are read
// without a lock.
struct FakeTracker::State {
  std::atomic<bool> stopping{false};
  std::atomic<bool> released{false};
  std::atomic<std::size_t> holding{0};
  std::atomic<std::uint64_t> body_bytes{0};
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  // The observer is called while this mutex is held. An observer that calls a FakeTracker method
  // taking it would deadlock on this non-recursive mutex.
  mutable std::mutex mutex;  // guards everything below
  std::map<std::pair<std::string, std::string>, Route> routes;
  FakeAnswer fallback = FakeAnswer::json(R"({"error":"Not Found","error_description":"no fixture"})", 404);
  std::function<void(const RecordedRequest&)> observer;
  std::vector<RecordedRequest> recorded;
  std::list<Worker> workers;
  std::size_t accepted = 0;
  std::size_t ended = 0;                // connections closed, by either side
  std::condition_variable changed;  // a request recorded or a connection ended

  // The groups of answer_in_groups, under their own lock.
  std::mutex group_mutex;
  std::condition_variable group_filled;
  std::size_t group_size = 0;
  std::size_t group_waiting = 0;
  std::uint64_t group_number = 0;

  // With a group size of 3, the first two callers wait. The third resets the count, bumps
  // `group_number` and wakes them, and all three go on to answer. A waiter whose five seconds run
  // out takes itself off the count, so a later group does not count it.
  void join_group() {
    std::unique_lock lock(group_mutex);
    if (group_size == 0) return;
    const std::uint64_t mine = group_number;
    if (++group_waiting >= group_size) {
      group_waiting = 0;
      ++group_number;
      group_filled.notify_all();
      return;
    }
    group_filled.wait_for(lock, std::chrono::seconds(5), [&] { return group_number != mine || stopping; });
    if (group_number == mine) --group_waiting;  // gone before the group filled
  }

  // The request is recorded before matching, so unmatched requests are recorded too. With two
  // answers, requests 1, 2 and 3 get indexes 0, 1 and 1. `next` keeps counting past the end.
  FakeAnswer answer_for(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    changed.notify_all();
    if (observer) observer(request);
    auto found = routes.find({request.method, request.target});
    if (found == routes.end() || found->second.answers.empty()) return fallback;
    Route& route = found->second;
    const std::size_t index = std::min(route.next, route.answers.size() - 1);
    ++route.next;
    return route.answers[index];
  }

  // Serves requests one after another on a kept-alive connection: read, wait for the group,
  // answer. "Connection: close" ends it after the answer. Any failure ends it too, and the socket
  // closes when `conn` goes.
  void serve(int fd) {
    Connection conn(fd, stopping);
    while (!stopping) {
      auto request = read_request(conn);
      if (!request) return;
      join_group();
      const auto connection = request->header("Connection");
      if (!send_answer(conn, answer_for(*request), released, holding, body_bytes)) return;
      if (connection && iequals(*connection, "close")) return;
    }
  }

  // Finished workers are joined only here, on the next accept, or in the destructor. Until then
  // their threads linger.
  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, kPollStepMs) <= 0) continue;
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex);
      ++accepted;
      // Join the workers whose connections have ended.
      for (auto it = workers.begin(); it != workers.end();) {
        if (*it->done) {
          it->thread.join();
          it = workers.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      // `ended` rises under the lock and waiters are notified before `done` is set. Only then may
      // the acceptor join the thread.
      workers.push_back(Worker{std::thread([this, fd, done] {
                                 serve(fd);
                                 {
                                   std::lock_guard ended_lock(mutex);
                                   ++ended;
                                 }
                                 changed.notify_all();
                                 *done = true;
                               }),
                               done});
    }
  }
};

// Port 0 lets the kernel pick a free loopback port, and getsockname reads it back. The acceptor
// gets a plain State pointer, which stays valid because the destructor joins the acceptor first.
FakeTracker::FakeTracker() : state_(std::make_unique<State>()) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "fake tracker socket");
  state_->listen_fd = fd;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "fake tracker bind");
  }
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

// `stopping` is set under `group_mutex` so a join_group waiter cannot miss the wake between
// checking its predicate and waiting. The acceptor is joined first, so no worker is added after
// the swap. Workers are joined outside `mutex` because each finishing thread takes it to count
// `ended`.
FakeTracker::~FakeTracker() {
  {
    std::lock_guard lock(state_->group_mutex);
    state_->stopping = true;
  }
  state_->group_filled.notify_all();
  state_->acceptor.join();
  ::close(state_->listen_fd);
  std::list<Worker> workers;
  {
    std::lock_guard lock(state_->mutex);
    workers.swap(state_->workers);
  }
  for (auto& worker : workers) worker.thread.join();
}

std::string FakeTracker::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::uint16_t FakeTracker::port() const { return state_->port; }

// Replaces any earlier route for this pair.
void FakeTracker::on(std::string_view method, std::string_view target, FakeAnswer answer) {
  on_sequence(method, target, {std::move(answer)});
}

void FakeTracker::on_sequence(std::string_view method, std::string_view target, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(state_->mutex);
  // Assignment also resets `next`, so the sequence starts over.
  state_->routes[{std::string(method), std::string(target)}] = Route{std::move(answers), 0};
}

void FakeTracker::set_default(FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(answer);
}

// Only the waiting count is reset. The group number carries on.
void FakeTracker::answer_in_groups(std::size_t size) {
  std::lock_guard lock(state_->group_mutex);
  state_->group_size = size;
  state_->group_waiting = 0;
}

// Cannot be undone: every held answer from now on passes at once.
void FakeTracker::release_held() { state_->released = true; }

std::size_t FakeTracker::held_count() const { return state_->holding; }

// Replaces the previous observer; an empty function turns observing off.
void FakeTracker::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::vector<RecordedRequest> FakeTracker::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::vector<std::string> FakeTracker::request_lines() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> lines;
  lines.reserve(state_->recorded.size());
  for (const auto& request : state_->recorded) lines.push_back(request.method + " " + request.target);
  return lines;
}

std::vector<RecordedRequest> FakeTracker::requests_to(std::string_view method, std::string_view target) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& request : state_->recorded) {
    if (request.method == method && request.target == target) out.push_back(request);
  }
  return out;
}

// Copies every matching request only to count them.
std::size_t FakeTracker::count(std::string_view method, std::string_view target) const {
  return requests_to(method, target).size();
}

// Connection counters and route positions are left as they are.
void FakeTracker::clear_requests() {
  std::lock_guard lock(state_->mutex);
  state_->recorded.clear();
}

std::size_t FakeTracker::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::uint64_t FakeTracker::body_bytes_sent() const { return state_->body_bytes; }

std::size_t FakeTracker::connections_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted - state_->ended;
}

// Woken by each recorded request and each ended connection; the predicate needs at least `count`.
bool FakeTracker::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= count; });
}

// The predicate needs exactly `count` open, not at least.
bool FakeTracker::wait_connections_open(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->accepted - state_->ended == count; });
}

}  // namespace quorlan_test
