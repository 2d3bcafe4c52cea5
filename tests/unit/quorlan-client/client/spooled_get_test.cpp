// A GET whose 2xx body goes to a spool file: the bytes land whole and in order even
// when the file is slower than the tracker (the transfer pauses while a piece is
// written and the next is full, and goes on after), the limit still stops it, a full
// spool is its own error, and an error answer's body is kept as text.
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "client_test_support.hpp"
#include "common/spool.hpp"
#include "support/temp_dir.hpp"

namespace quorlan_client::testing {
namespace {

namespace common = quorlan_mcp::common;
constexpr const char* kTarget = "/api/files/1-1";

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
  return bytes;
}

FakeAnswer octets(std::string body) {
  FakeAnswer answer;
  answer.body = std::move(body);
  answer.content_type = "application/octet-stream";
  return answer;
}

TEST(SpooledGet, BodyLandsInTheFileOrFailsWithItsOwnError) {
  const std::string bytes = pattern(3 * 1024 * 1024 + 17);
  quorlan_test::TempDir dir("spooled-get");
  std::atomic<int> writes{0};
  // A slow disk: every write waits, so the tracker fills pieces faster than they go.
  auto slow = [&writes](int fd, const void* data, std::size_t size, off_t offset) -> ssize_t {
    ++writes;
    std::this_thread::sleep_for(2ms);
    return ::pwrite(fd, data, size, offset);
  };
  const struct Case {
    const char* name;
    FakeAnswer answer;
    std::uint64_t max_bytes;
    std::uint64_t cap;
    const char* error;  // null: served whole
  } cases[] = {
      {"whole", octets(bytes), 1 << 30, 1 << 30, nullptr},
      {"over the limit", octets(bytes), 1 << 20, 1 << 30,
       "larger than the 1048576-byte limit"},
      {"spool full", octets(bytes), 1 << 30, 1 << 20,
       "the spool is full: "},
      {"error answer", FakeAnswer::text(404, "no such file"), 1 << 30, 1 << 30, "HTTP 404 from "},
  };
  boost::asio::thread_pool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTracker tracker;
    tracker.on("GET", kTarget, c.answer);
    Client::Options options = fast_options();
    options.decode_on = pool.get_executor();
    auto client = make_client(tracker.base_url(), "tok", options);
    auto spool = common::Spool::create(dir.path().string(), c.cap, slow);
    auto file = std::make_shared<common::SpoolFile>(spool->create_file().value());
    ASSERT_TRUE(file->append("left from an earlier try"));
    auto got = run_sync(client->get_to_file(tracker.base_url() + kTarget, "*/*", c.max_bytes, file));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << got.error().to_string();
      continue;
    }
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, bytes.size());
    auto view = file->map();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->bytes() == bytes);
    EXPECT_GT(writes.load(), 4);  // written in pieces
  }
  pool.join();
}

}  // namespace
}  // namespace quorlan_client::testing
