#include "mcp/stdio_connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/call_on.hpp"
#include "common/fd_write.hpp"
#include "common/log.hpp"
#include "mcp/async_mutex.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/line_buffer.hpp"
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

// The most one write call is given: larger than a pipe holds.
constexpr std::size_t kWritePiece = 1 << 20;

}  // namespace

struct StdioConnection::Impl {
  asio::any_io_executor owner;  // the only executor that touches the descriptors
  Stream in;
  Stream out;
  LineBuffer lines;
  bool eof = false;
  std::atomic<bool> closed{false};
  AsyncMutex write_lock;

  Impl(const asio::any_io_executor& executor, int in_fd, int out_fd, LineBuffer::BeforeBuffer before_buffer)
      : owner(executor),
        in(executor, in_fd),
        out(executor, out_fd),
        lines(kMaxMessageBytes, std::move(before_buffer)),
        write_lock(executor) {}

  // On the owner: ends waiting reads and writes.
  void cancel() {
    boost::system::error_code ec;
    in.descriptor.cancel(ec);
    out.descriptor.cancel(ec);
    in.restore_flags();
    out.restore_flags();
  }

  // The answer to a line that is not served; the connection goes on with the next line.
  asio::awaitable<void> refuse(const Rejected& rejected, std::string_view why) {
    QN_WARN(kTarget, "refused an incoming message", {"error", std::string(why)});
    std::string answer = json::to_compact(error_message(rejected.id, rejected.error));
    answer += '\n';
    if (auto written = co_await write(std::move(answer)); !written)
      QN_DEBUG(kTarget, "could not send an answer", {"error", written.error().full_text()});
  }

  asio::awaitable<void> refuse_too_long() {
    const std::string text = "message exceeds the " + std::to_string(kMaxMessageBytes) + "-byte limit";
    const Rejected rejected{nullptr, McpError::invalid_request(text)};  // named: see the g++ 12 notes
    co_await refuse(rejected, text);
  }

  // A line that memory ran out for is answered as one that cannot be read: for its
  // request's id when the line is whole, else with the parse error. A blank one never
  // comes here.
  asio::awaitable<void> refuse_unreadable(std::span<const std::string_view> pieces) {
    const Rejected rejected = unreadable(pieces);
    co_await refuse(rejected, "out of memory reading the message");
  }

  enum class Filled { More, End };

  // Reads more input, straight into the line buffer. A line whose next block cannot
  // be made is dropped, and the rest of it as it comes.
  asio::awaitable<Filled> fill() {
    std::span<char> room;
    try {
      room = lines.room();
    } catch (const std::bad_alloc&) {
      if (!lines.drop_line()) throw;
    }
    if (room.empty()) co_return Filled::More;
    if (in.reactive()) {
      auto [ec, n] = co_await in.descriptor.async_read_some(asio::buffer(room.data(), room.size()),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) {
        if (ec != asio::error::eof) QN_DEBUG(kTarget, "reading standard input failed", {"error", ec.message()});
        co_return Filled::End;
      }
      lines.commit(n);
      co_return Filled::More;
    }
    if (in.raw_fd < 0) co_return Filled::End;
    while (true) {
      const ssize_t n = ::read(in.raw_fd, room.data(), room.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) co_return Filled::End;
      lines.commit(static_cast<std::size_t>(n));
      co_return Filled::More;
    }
  }

  asio::awaitable<std::optional<Incoming>> read() {
    std::string line;
    while (!closed.load()) {
      const LineBuffer::Next next = lines.next_line(line);
      if (next == LineBuffer::Next::Line) {
        if (blank_line(line)) continue;
        co_return Incoming{std::move(line), nullptr};
      }
      if (next == LineBuffer::Next::TooLong) {
        co_await refuse_too_long();
        continue;
      }
      if (next == LineBuffer::Next::NoMemory) {
        co_await refuse_unreadable(lines.pieces());
        continue;
      }
      if (next == LineBuffer::Next::Dropped) {
        co_await refuse_unreadable({});
        continue;
      }
      if (!eof) {
        const Filled filled = co_await fill();
        if (filled == Filled::More) continue;
        eof = true;
      }
      // A last message without its line feed still counts.
      const LineBuffer::Next last = lines.rest(line);
      if (last == LineBuffer::Next::TooLong) co_await refuse_too_long();
      if (last == LineBuffer::Next::NoMemory) co_await refuse_unreadable(lines.pieces());
      if (last == LineBuffer::Next::Dropped) co_await refuse_unreadable({});
      if (last != LineBuffer::Next::Line || blank_line(line)) co_return std::nullopt;
      co_return Incoming{std::move(line), nullptr};
    }
    co_return std::nullopt;
  }

  // One piece of a line, under the write lock.
  asio::awaitable<common::Status> write_piece(std::string_view piece) {
    if (out.reactive()) {
      const auto until_closed = [this](const boost::system::error_code& ec, std::size_t) -> std::size_t {
        return ec || closed.load() ? 0 : kWritePiece;
      };
      auto [ec, n] = co_await asio::async_write(
          out.descriptor, asio::buffer(piece.data(), piece.size()), until_closed,
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      if (ec) co_return common::fail("writing standard output: " + ec.message());
      if (n < piece.size()) co_return common::fail("connection closed");
      co_return common::Status{};
    }
    if (out.raw_fd < 0) co_return common::fail("standard output is not available");
    auto written = common::write_all(out.raw_fd, piece);
    if (!written) co_return common::fail("writing standard output: " + written.error().message());
    co_return common::Status{};
  }

  // Writes one line from a spool file, whole or, when a piece cannot be made once the
  // line has begun, not at all: the output then closes, since anything after the cut
  // would be glued to it. Bound to no cancellation, like write().
  asio::awaitable<common::Status> write_spooled(std::shared_ptr<SpooledAnswer> answer, asio::any_io_executor work) {
    auto guard = co_await write_lock.lock();
    bool begun = false;
    while (!answer->done()) {
      if (closed.load()) co_return common::fail("connection closed");
      // Named first: see the g++ 12 notes on temporaries inside co_await.
      const auto next = [answer] { return answer->next(); };
      common::Result<std::string> piece;
      if (work)
        piece = co_await common::call_on(work, next);
      else
        piece = next();
      if (!piece) {
        QN_WARN(kTarget, "an answer could not be read from its spool file", {"error", piece.error().full_text()});
        if (begun) {
          closed.store(true);
          cancel();
        }
        co_return std::unexpected(std::move(piece.error()));
      }
      begun = true;
      common::Status written = co_await write_piece(*piece);
      if (!written) co_return written;
    }
    co_return common::Status{};
  }

  // Writes one line whole. The caller's cancellation reaches it only while it waits
  // for the lock: once begun, a line that stopped midway would glue the next message
  // to part of this one. Only the connection's close ends it early.
  asio::awaitable<common::Status> write(std::string line) {
    auto guard = co_await write_lock.lock();
    if (closed.load()) co_return common::fail("connection closed");
    if (out.reactive()) {
      // Piece by piece until all is written, an error comes or the connection closes.
      const auto until_closed = [this](const boost::system::error_code& ec, std::size_t) -> std::size_t {
        return ec || closed.load() ? 0 : kWritePiece;
      };
      auto [ec, n] = co_await asio::async_write(
          out.descriptor, asio::buffer(line), until_closed,
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      if (ec) co_return common::fail("writing standard output: " + ec.message());
      if (n < line.size()) co_return common::fail("connection closed");
      co_return common::Status{};
    }
    if (out.raw_fd < 0) co_return common::fail("standard output is not available");
    auto written = common::write_all(out.raw_fd, line);
    if (!written) co_return common::fail("writing standard output: " + written.error().message());
    co_return common::Status{};
  }
};

StdioConnection::StdioConnection(const asio::any_io_executor& executor, int in_fd, int out_fd,
                                 std::function<void(std::size_t bytes)> before_buffer)
    : impl_(std::make_shared<Impl>(executor, in_fd, out_fd, std::move(before_buffer))) {}

StdioConnection::~StdioConnection() = default;

asio::awaitable<std::optional<Incoming>> StdioConnection::read() { return impl_->read(); }

asio::awaitable<common::Status> StdioConnection::write(const json::Value& message) {
  std::string line = json::to_compact(message);
  line += '\n';
  return impl_->write(std::move(line));
}

std::optional<Framing> StdioConnection::framing() const { return Framing{{}, "\n"}; }

asio::awaitable<common::Status> StdioConnection::write_framed(std::string framed,
                                                              common::MemoryBudget::Reservation room) {
  // The room goes when the line is written.
  auto written = co_await impl_->write(std::move(framed));
  room = {};
  co_return written;
}

asio::awaitable<common::Status> StdioConnection::write_spooled(std::shared_ptr<SpooledAnswer> answer,
                                                               asio::any_io_executor work,
                                                               common::MemoryBudget::Reservation room) {
  auto written = co_await impl_->write_spooled(std::move(answer), std::move(work));
  room = {};
  co_return written;
}

void StdioConnection::close() {
  if (impl_->closed.exchange(true)) return;
  // From any thread: the descriptors are touched on their owner only (in place when
  // this is already its thread).
  asio::dispatch(impl_->owner, [impl = impl_] { impl->cancel(); });
}

}  // namespace quorlan_mcp::mcp
