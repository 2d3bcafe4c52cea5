// A download that waits in a spool file is answered with the same bytes as one held
// in memory, on both roads (a stdio line, an HTTP event stream), whether the tracker
// answers, fails before sending or fails while sending; the spool's files are gone
// once the answer is written, and a full spool is a clear error.
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "attachments_fixture.hpp"
#include "common/spool.hpp"
#include "common/work_lane.hpp"
#include "mcp/session.hpp"
#include "mcp/stdio_connection.hpp"
#include "mcp/streamable_http_connection.hpp"
#include "server/server.hpp"

namespace attachments_test {
namespace {

namespace asio = boost::asio;
namespace mcp = quorlan_mcp::mcp;
namespace common = quorlan_mcp::common;
using namespace std::chrono_literals;
using quorlan_test::FakeTracker;

constexpr std::string_view kDownloadTarget = "/api/files/9-1?sign=s";

FakeAnswer octets(std::string body) {
  FakeAnswer answer;
  answer.body = std::move(body);
  answer.content_type = "application/octet-stream";
  return answer;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The listing of one attachment whose name needs escaping in the answer.
std::string listing(std::size_t size) {
  return R"([{"id":"9-1","name":"r\u00e9sum\u00e9 \"final\"\n.bin","url":"/api/files/9-1?sign=s","size":)" +
         std::to_string(size) + R"(,"mimeType":"application/octet-stream","$type":"IssueAttachment"}])";
}

constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":"dl-1","method":"tools/call","params":{"name":"get_issue_attachment",)"
    R"("arguments":{"issue_id":"P-9","attachment_id":"9-1"}}})";

// One road's service of the tool call, with its own loop and blocking pool.
class Road {
 public:
  Road(const FakeTracker& tracker, std::shared_ptr<common::Spool> spool) {
    quorlan_client::Client::Options options;
    options.retry_backoff = {1ms, 1ms};
    options.payloads = std::make_shared<common::MemoryBudget>();
    options.decode_on = pool_.get_executor();
    auto client = quorlan_client::Client::create(tracker.base_url(), "token", options);
    if (!client) throw std::runtime_error(client.error().full_text());
    std::shared_ptr<const quorlan_client::Client> shared = *client;
    quorlan_mcp::server::Server server(quorlan_test::resolver_of([shared](const mcp::CallContext&) {
                                         return quorlan_test::ResolvedClient(shared);
                                       }),
                                       pool_.get_executor(), options.payloads, std::move(spool));
    handler_ = quorlan_mcp::server::request_handler(std::move(server));
    loop_thread_ = std::thread([this] { io_.run(); });
  }
  ~Road() {
    io_.stop();  // idle tracker connections would keep it running
    loop_thread_.join();
    pool_.join();
  }

  // The bytes the stdio road writes for the call: its one line.
  std::string stdio() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    auto connection = std::make_shared<mcp::StdioConnection>(io_.get_executor(), in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    auto session = start(connection);
    std::string line(kCall);
    line += '\n';
    EXPECT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(in[1]);  // the session serves what came, then ends
    std::string written;
    char buffer[65536];
    auto done = asio::co_spawn(io_, serve(session), asio::use_future);
    while (true) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) written.append(buffer, static_cast<std::size_t>(n));
      if (n > 0 && written.ends_with('\n')) break;
      if (n <= 0) break;
    }
    connection->close();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    ::close(out[0]);
    return written;
  }

  // The bytes of the HTTP road's event stream for the call, as the endpoint writes
  // them: each piece, a spooled answer's pieces pulled in turn.
  std::string http() {
    auto connection = std::make_shared<mcp::StreamableHttpConnection>(io_.get_executor(),
                                                                      mcp::StreamTiming{1h, 3s, 0ms});
    auto session = start(connection);
    auto done = asio::co_spawn(io_, serve(session), asio::use_future);
    auto stream = connection->submit_request(quorlan_mcp::json::Value("dl-1"), mcp::Incoming{std::string(kCall), nullptr},
                                             io_.get_executor());
    EXPECT_TRUE(stream);
    auto reader = (*stream)->reader();
    std::string carried;
    while (true) {
      auto piece = asio::co_spawn(io_, reader->next(), asio::use_future).get();
      if (!piece) break;
      carried += piece->unsent();
      if (piece->spooled) {
        while (!piece->spooled->done()) {
          auto next = piece->spooled->next();
          EXPECT_TRUE(next);
          if (!next) break;
          carried += *next;
        }
      }
      if (piece->last) break;
    }
    reader.reset();
    connection->close_input();
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    connection->close();
    return carried;
  }

 private:
  std::shared_ptr<mcp::Session> start(std::shared_ptr<mcp::Connection> connection) {
    return mcp::Session::create(handler_, std::move(connection),
                                std::make_shared<common::WorkLane>(common::WorkLane::Options{.one_owner = true}),
                                mcp::PayloadWork(pool_.get_executor()));
  }
  static asio::awaitable<void> serve(std::shared_ptr<mcp::Session> session) { co_await session->serve(); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::thread_pool pool_{2};
  mcp::RequestHandler handler_;
  std::thread loop_thread_;
};

TEST(SpooledDownload, AnswersTheSameBytesAsInMemoryOnBothRoads) {
  const std::string bytes = random_bytes(600 * 1024 + 1);  // several pieces, padded base64
  const struct Case {
    const char* name;
    FakeAnswer download;
    bool answered;
  } cases[] = {
      {"whole", octets(bytes), true},
      {"empty", octets(""), true},
      {"fails before sending", FakeAnswer::text(503, "down for a while"), false},
      {"fails while sending", FakeAnswer::cut_body(bytes), false},
  };
  quorlan_test::TempDir dir("spooled-download");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTracker tracker;
    tracker.on("GET", attachments_target("P-9"), FakeAnswer::json(listing(c.download.body.size())));
    tracker.on("GET", kDownloadTarget, c.download);
    auto spool = common::Spool::create(dir.path().string(), 64 << 20);
    for (const char* road : {"stdio", "http"}) {
      SCOPED_TRACE(road);
      {
        Road in_memory(tracker, nullptr);
        Road spooled(tracker, spool);
        const bool stdio = std::string_view(road) == "stdio";
        const std::string expected = stdio ? in_memory.stdio() : in_memory.http();
        const std::string got = stdio ? spooled.stdio() : spooled.http();
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << got.substr(0, 300) << "\nexpected\n" << expected.substr(0, 300);
        EXPECT_EQ(expected.find("\"error\"") == std::string::npos, c.answered) << expected.substr(0, 300);
      }
      // Once its road has ended (its loop and pool done), nothing of the call is held.
      EXPECT_EQ(spool->files_open(), 0u);
      EXPECT_EQ(spool->bytes_in_use(), 0u);
    }
  }
}

TEST(SpooledDownload, FullSpoolIsAClearError) {
  const std::string bytes = random_bytes(300 * 1024);
  quorlan_test::TempDir dir("spooled-download");
  FakeTracker tracker;
  tracker.on("GET", attachments_target("P-9"), FakeAnswer::json(listing(bytes.size())));
  tracker.on("GET", kDownloadTarget, octets(bytes));
  Road road(tracker, common::Spool::create(dir.path().string(), 100 * 1024));
  const std::string line = road.stdio();
  EXPECT_NE(line.find(R"("error":{"code":-32603,"message":"the spool is full: )"), std::string::npos) << line;
  EXPECT_NE(line.find("-byte cap (" + dir.path().string() + ")"), std::string::npos) << line;
}

}  // namespace
}  // namespace attachments_test
