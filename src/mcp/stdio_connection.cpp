#include "mcp/stdio_connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "mcp/async_mutex.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/message_limits.hpp"

namespace quorlan_mcp::mcp {
namespace {

constexpr const char* kTarget = "quorlan_mcp::mcp::stdio";

// One side of the standard streams. Pipes, terminals and sockets are driven by the
// reactor; a regular file or a device it refuses (such as /dev/null) never blocks
// for long, so it is read and written directly.
struct Stream {
  asio::posix::stream_descriptor descriptor;
  int raw_fd = -1;  // the duplicate used when the reactor refused it
  int saved_flags = -1;
  int original_fd = -1;

  Stream(const asio::any_io_executor& executor, int fd) : descriptor(executor), original_fd(fd) {
    saved_flags = ::fcntl(fd, F_GETFL);
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return;
    boost::system::error_code ec;
    descriptor.assign(dup, ec);
    if (ec) raw_fd = dup;
  }
  ~Stream() { release(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool reactive() const { return descriptor.is_open(); }

  // The reactor switches the shared file description to non-blocking mode; the
  // process that handed us the stream gets it back as it was.
  void restore_flags() const {
    if (descriptor.is_open() && saved_flags >= 0) ::fcntl(original_fd, F_SETFL, saved_flags);
  }

  void release() {
    boost::system::error_code ec;
    restore_flags();
    if (descriptor.is_open()) descriptor.close(ec);
    if (raw_fd >= 0) ::close(std::exchange(raw_fd, -1));
  }
};

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A buffer emptied after a large message gives its memory back above this size.
constexpr std::size_t kKeptCapacity = 1 << 20;

// What the input buffer holds next.
enum class Next { Line, TooLong, Nothing };

}  // namespace

struct StdioConnection::Impl {
  asio::any_io_executor owner;  // the only executor that touches the descriptors
  Stream in;
  Stream out;
  std::string buffer;
  std::size_t start = 0;    // the first byte not taken yet
  std::size_t scanned = 0;  // bytes from `start` on known to hold no line feed
  bool skipping = false;    // dropping the rest of a line over the limit
  bool eof = false;
  std::atomic<bool> closed{false};
  AsyncMutex write_lock;

  Impl(const asio::any_io_executor& executor, int in_fd, int out_fd)
      : owner(executor), in(executor, in_fd), out(executor, out_fd), write_lock(executor) {}

  // On the owner: ends waiting reads and writes.
  void cancel() {
    boost::system::error_code ec;
    in.descriptor.cancel(ec);
    out.descriptor.cancel(ec);
    in.restore_flags();
    out.restore_flags();
  }

  // Drops the buffer's bytes before `end`. The taken part is cut off once it is at
  // least half the buffer, so each byte is moved a bounded number of times.
  void discard(std::size_t end) {
    start = end;
    scanned = 0;
    if (start == buffer.size()) {
      if (buffer.capacity() > kKeptCapacity)
        std::string().swap(buffer);
      else
        buffer.clear();
      start = 0;
    } else if (start >= buffer.size() / 2) {
      buffer.erase(0, start);
      start = 0;
    }
  }

  // Takes the next complete line out of the buffer into `line`. Only bytes that came
  // in since the last look are searched for its end. A line longer than the limit is
  // dropped, the part not received yet as it comes.
  Next next_line(std::string& line) {
    while (true) {
      const std::size_t nl = buffer.find('\n', start + scanned);
      if (skipping) {
        if (nl == std::string::npos) {
          discard(buffer.size());
          return Next::Nothing;
        }
        skipping = false;
        discard(nl + 1);
        continue;
      }
      if (nl == std::string::npos) {
        scanned = buffer.size() - start;
        // One byte more may be the carriage return of the line's end.
        if (scanned <= kMaxMessageBytes + 1) return Next::Nothing;
        skipping = true;
        discard(buffer.size());
        return Next::TooLong;
      }
      std::size_t length = nl - start;
      if (length > 0 && buffer[nl - 1] == '\r') --length;
      if (length > kMaxMessageBytes) {
        discard(nl + 1);
        return Next::TooLong;
      }
      if (start == 0 && buffer.size() - (nl + 1) < length) {
        // A large line leaves with the buffer's memory; the few bytes after it stay.
        std::string rest = buffer.substr(nl + 1);
        line = std::exchange(buffer, std::move(rest));
        line.resize(length);
        scanned = 0;
        return Next::Line;
      }
      line.assign(buffer, start, length);
      discard(nl + 1);
      return Next::Line;
    }
  }

  // The answer to a line over the limit; the connection goes on with the next line.
  asio::awaitable<void> refuse_too_long() {
    const std::string text = "message exceeds the " + std::to_string(kMaxMessageBytes) + "-byte limit";
    QN_WARN(kTarget, "refused an incoming message", {"error", text});
    std::string answer = json::to_compact(error_message(json::Value(nullptr), McpError::invalid_request(text)));
    answer += '\n';
    if (auto written = co_await write(std::move(answer)); !written)
      QN_DEBUG(kTarget, "could not send an answer", {"error", written.error().full_text()});
  }

  // Reads more input into the buffer; false at the end of input.
  asio::awaitable<bool> fill() {
    char chunk[65536];
    if (in.reactive()) {
      auto [ec, n] = co_await in.descriptor.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        if (ec != asio::error::eof) QN_DEBUG(kTarget, "reading standard input failed", {"error", ec.message()});
        co_return false;
      }
      buffer.append(chunk, n);
      co_return true;
    }
    if (in.raw_fd < 0) co_return false;
    while (true) {
      const ssize_t n = ::read(in.raw_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      co_return true;
    }
  }

  asio::awaitable<std::optional<Incoming>> read() {
    std::string line;
    while (!closed.load()) {
      const Next next = next_line(line);
      if (next == Next::Line) {
        if (blank(line)) continue;
        co_return Incoming{std::move(line), nullptr};
      }
      if (next == Next::TooLong) {
        co_await refuse_too_long();
        continue;
      }
      if (eof || !(co_await fill())) {
        eof = true;
        // A last message without its line feed still counts.
        std::string rest = buffer.substr(start);
        discard(buffer.size());
        if (rest.size() > kMaxMessageBytes) co_await refuse_too_long();
        if (blank(rest) || rest.size() > kMaxMessageBytes) co_return std::nullopt;
        co_return Incoming{std::move(rest), nullptr};
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<common::Status> write(std::string line) {
    auto guard = co_await write_lock.lock();
    if (closed.load()) co_return common::fail("connection closed");
    if (out.reactive()) {
      auto [ec, n] = co_await asio::async_write(out.descriptor, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return common::fail("writing standard output: " + ec.message());
      co_return common::Status{};
    }
    if (out.raw_fd < 0) co_return common::fail("standard output is not available");
    auto written = common::write_all(out.raw_fd, line);
    if (!written) co_return common::fail("writing standard output: " + written.error().message());
    co_return common::Status{};
  }
};

StdioConnection::StdioConnection(const asio::any_io_executor& executor, int in_fd, int out_fd)
    : impl_(std::make_shared<Impl>(executor, in_fd, out_fd)) {}

StdioConnection::~StdioConnection() = default;

asio::awaitable<std::optional<Incoming>> StdioConnection::read() { return impl_->read(); }

asio::awaitable<common::Status> StdioConnection::write(const json::Value& message) {
  std::string line = json::to_compact(message);
  line += '\n';
  return impl_->write(std::move(line));
}

std::optional<Framing> StdioConnection::framing() const { return Framing{{}, "\n"}; }

asio::awaitable<common::Status> StdioConnection::write_framed(std::string framed) {
  return impl_->write(std::move(framed));
}

void StdioConnection::close() {
  if (impl_->closed.exchange(true)) return;
  // From any thread: the descriptors are touched on their owner only (in place when
  // this is already its thread).
  asio::dispatch(impl_->owner, [impl = impl_] { impl->cancel(); });
}

}  // namespace quorlan_mcp::mcp
