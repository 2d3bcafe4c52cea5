/*
 * Tests StdioConnection, which reads newline-separated JSON messages from one file descriptor and
 * writes them to another, on an Asio io_context. The helpers read_all and write_all drive the
 * connection from coroutines started with use_future. Each test runs the loop until input ends,
 * then checks the collected texts or the bytes written. The cases cover pipes fed in small pieces,
 * regular files and /dev/null, long blank runs before a large message, lines over
 * kMaxMessageBytes, writes from several loop threads, and close() from another thread while writes
 * wait on a full pipe.
 */
#include "mcp/stdio_connection.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mcp/message_limits.hpp"

namespace quorlan_mcp::mcp {
namespace {

// Reads every message until the end of input.
asio::awaitable<std::vector<std::string>> read_all(std::shared_ptr<StdioConnection> connection) {
  std::vector<std::string> texts;
  while (auto incoming = co_await connection->read()) texts.push_back(incoming->text);
  co_return texts;
}

// Writes every message as a value, then those of `framed` as texts written in the
// connection's framing.
asio::awaitable<void> write_all(std::shared_ptr<StdioConnection> connection, std::vector<json::Value> messages,
                                std::vector<json::Value> framed = {}) {
  for (const auto& message : messages) {
    auto written = co_await connection->write(message);
    // Throwing makes the future from co_spawn rethrow the failure at get(), so a failed write
    // fails the test.
    if (!written) throw std::runtime_error(written.error().full_text());
  }
  for (const auto& message : framed) {
    const auto framing = connection->framing();
    if (!framing) throw std::runtime_error("no framing");
    // The framed text is built by hand from framing()'s before and after parts, so the test can
    // compare it byte for byte with what write() produced for the same value.
    auto written = co_await connection->write_framed(framing->before + json::to_compact(message) + framing->after, {});
    if (!written) throw std::runtime_error(written.error().full_text());
  }
}

// A temporary regular file, removed at the end.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& content) {
    // mkstemp replaces the XXXXXX in place, so name then holds the path of the file it created;
    // the descriptor is closed and the content is written through a fresh ofstream.
    char name[] = "/tmp/qn-stdio-XXXXXX";
    const int fd = ::mkstemp(name);
    path = name;
    ::close(fd);
    std::ofstream(path, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// The input holds a CRLF line, an empty line, a line of spaces and a last message with no line
// feed; kExpected shows the CR and blank lines dropped and the last message still delivered.
const std::string kInput = "{\"a\":1}\r\n\n   \n{\"b\":2}\n{\"c\":3}";
const std::vector<std::string> kExpected = {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"};

TEST(StdioConnection, ReadsLinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context io;
  auto connection = std::make_shared<StdioConnection>(io.get_executor(), fds[0], -1);
  auto texts = asio::co_spawn(io, read_all(connection), asio::use_future);
  std::jthread writer([&] {
    // Split across writes, the last message without its line feed.
    for (std::size_t i = 0; i < kInput.size(); i += 5) {
      const std::string piece = kInput.substr(i, 5);
      ASSERT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    }
    ::close(fds[1]);
  });
  // run() returns only after read_all finishes, which needs the writer to close fds[1] so the
  // reader sees end of input.
  io.run();
  EXPECT_EQ(texts.get(), kExpected);
  ::close(fds[0]);
}

TEST(StdioConnection, RegularFilesAndDevNullWork) {
  TempFile input(kInput);
  TempFile output("");
  const int in_fd = ::open(input.path.c_str(), O_RDONLY);
  const int out_fd = ::open(output.path.c_str(), O_WRONLY);
  // Reading /dev/null hits end of input at once, so read_all on it yields no messages.
  const int null_fd = ::open("/dev/null", O_RDONLY);
  {
    asio::io_context io;
    auto from_file = std::make_shared<StdioConnection>(io.get_executor(), in_fd, out_fd);
    auto from_null = std::make_shared<StdioConnection>(io.get_executor(), null_fd, -1);
    auto texts = asio::co_spawn(io, read_all(from_file), asio::use_future);
    auto nothing = asio::co_spawn(io, read_all(from_null), asio::use_future);
    auto written = asio::co_spawn(
        io,
        write_all(from_file, {json::Value{{"id", 1}}, json::Value{{"text", "line\nbreak"}}},
                  {json::Value{{"text", "line\nbreak"}}}),
        asio::use_future);
    io.run();
    EXPECT_EQ(texts.get(), kExpected);
    EXPECT_TRUE(nothing.get().empty());
    // get() rethrows any write failure; the block closes so the connection is gone before output
    // is read.
    written.get();
  }
  // A message written framed is the line written for its value.
  EXPECT_EQ(output.read(), "{\"id\":1}\n{\"text\":\"line\\nbreak\"}\n{\"text\":\"line\\nbreak\"}\n");
  ::close(in_fd);
  ::close(out_fd);
  ::close(null_fd);
}

// A message after a blank line comes exactly as sent: the read skips the blank line
// and takes the message into the same string, which grows for it.
TEST(StdioConnection, AMessageAfterABlankLineComesWhole) {
  for (const auto& [blank, size] : {std::pair<std::size_t, std::size_t>{40'000, 70'000}, {3'000'000, 3'300'000}}) {
    SCOPED_TRACE(std::to_string(blank) + " blank bytes");
    std::string message = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"pad":")";
    // The loop stops at size - 3 bytes and the closing three characters bring the message to
    // exactly size bytes, for example 70,000.
    for (std::size_t i = 0; message.size() < size - 3; ++i) message += static_cast<char>('a' + i % 26);
    message += R"("}})";
    const std::string ping = R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
    TempFile input("{\"a\":1}\n" + std::string(blank, ' ') + "\n" + message + "\n" + ping + "\n");
    const int in_fd = ::open(input.path.c_str(), O_RDONLY);
    {
      asio::io_context io;
      auto connection = std::make_shared<StdioConnection>(io.get_executor(), in_fd, -1);
      auto texts = asio::co_spawn(io, read_all(connection), asio::use_future);
      io.run();
      const auto read = texts.get();
      ASSERT_EQ(read.size(), 3u);
      // Comparing with == instead of EXPECT_EQ keeps a mismatch report to the size, not megabytes
      // of text.
      EXPECT_TRUE(read[1] == message) << read[1].size();
      EXPECT_EQ(read[2], ping);
    }
    ::close(in_fd);
  }
}

// A line longer than the limit gets an error answer and is skipped, also when it
// ends the input without a line feed; lines within the limit come whole, however
// they were split.
TEST(StdioConnection, LineOverTheLimitIsRefusedAndSkipped) {
  // The prefix and suffix add 10 bytes: over is kMaxMessageBytes + 10 bytes long, and long_ok is
  // exactly kMaxMessageBytes and must still be accepted.
  const std::string over = "{\"pad\":\"" + std::string(kMaxMessageBytes, 'x') + "\"}";
  const std::string long_ok = "{\"pad\":\"" + std::string(kMaxMessageBytes - 10, 'y') + "\"}";
  // The refusal has a null id because the refused line is never parsed; each case expects exactly
  // one such answer line.
  const std::string refusal =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message exceeds the 37748736-byte limit"}})"
      "\n";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> messages;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"between lines", "{\"a\":1}\n" + over + "\n" + long_ok + "\r\n{\"b\":2}", {"{\"a\":1}", long_ok, "{\"b\":2}"},
       refusal},
      {"at the end", "{\"a\":1}\n" + over, {"{\"a\":1}"}, refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    TempFile output("");
    const int out_fd = ::open(output.path.c_str(), O_WRONLY);
    asio::io_context io;
    auto connection = std::make_shared<StdioConnection>(io.get_executor(), fds[0], out_fd);
    auto texts = asio::co_spawn(io, read_all(connection), asio::use_future);
    std::jthread writer([&] {
      // In pieces of 1 MiB; the reader sees them as they come.
      std::string_view rest = c.input;
      while (!rest.empty()) {
        // A zero or failed write breaks the loop, so the pipe is still closed and the reader can
        // finish.
        const ssize_t n = ::write(fds[1], rest.data(), std::min<std::size_t>(rest.size(), 1 << 20));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
    io.run();
    const auto got = texts.get();
    ASSERT_EQ(got.size(), c.messages.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.messages[i]) << "message " << i;
    EXPECT_EQ(output.read(), c.output);
    // The connection is dropped before the descriptors it was given are closed.
    connection.reset();
    ::close(fds[0]);
    ::close(out_fd);
  }
}

TEST(StdioConnection, ConcurrentWritesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context io;
  auto connection = std::make_shared<StdioConnection>(io.get_executor(), -1, fds[1]);
  const std::string big(200000, 'x');  // larger than the pipe's buffer
  std::vector<std::future<void>> writes;
  for (int i = 0; i < 4; ++i)
    writes.push_back(asio::co_spawn(io, write_all(connection, {json::Value{{"n", i}, {"pad", big}}}), asio::use_future));
  std::string received;
  // The reader drains the pipe alongside the writes; without it the writes would block on the full
  // pipe.
  std::jthread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::jthread> runners;
  // Three threads run the loop, so the writes may run at the same time; the check below shows each
  // lands as one whole line.
  for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
  for (auto& w : writes) w.get();
  // Clearing the jthreads joins them; run() has returned because all writes are done.
  runners.clear();
  connection.reset();
  ::close(fds[1]);
  reader.join();
  std::size_t lines = 0;
  std::size_t start = 0;
  // Splits the received bytes at each line feed; every line must parse and carry the full pad.
  for (std::size_t nl; (nl = received.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto parsed = json::parse(std::string_view(received).substr(start, nl - start));
    ASSERT_TRUE(parsed.has_value()) << "line " << lines << " is not one whole message";
    EXPECT_EQ((*parsed)["pad"].get<std::string>().size(), big.size());
    ++lines;
  }
  EXPECT_EQ(lines, 4u);
  // start equal to the size means the output ends with a line feed and has no partial tail.
  EXPECT_EQ(start, received.size());
  ::close(fds[0]);
}

// The stop comes from another thread while answers are being written on the loop:
// every write ends, none of them crashes.
TEST(StdioConnection, CloseFromAnotherThreadWhileAnswersAreWritten) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context io;
  // The work guard keeps run() from returning, so the loop thread lives until work.reset() below,
  // even after the writes end.
  auto work = asio::make_work_guard(io);
  auto connection = std::make_shared<StdioConnection>(io.get_executor(), -1, fds[1]);
  const std::string big(200000, 'x');  // larger than the pipe's buffer: writes wait
  std::vector<std::future<common::Status>> writes;
  for (int i = 0; i < 6; ++i)
    writes.push_back(asio::co_spawn(io, connection->write(json::Value{{"n", i}, {"pad", big}}), asio::use_future));
  std::jthread loop([&] { io.run(); });
  char buf[4096];
  // This blocking read returns once the first write has put bytes into the pipe.
  ASSERT_GT(::read(fds[0], buf, sizeof buf), 0);  // the first write has begun
  connection->close();
  // Draining after close() lets a write already under way finish instead of blocking forever.
  std::jthread reader([&] {
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  });
  std::size_t failed = 0;
  for (auto& w : writes) {
    // The 30-second bound turns a write that never ends into a failure rather than a hang.
    ASSERT_EQ(w.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    if (!w.get()) ++failed;
  }
  // At least one write must report failure once the connection is closed.
  EXPECT_GT(failed, 0u);
  work.reset();
  loop.join();
  connection.reset();  // it holds a duplicate of the write end
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorlan_mcp::mcp
