// A tool call whose client cancels it, leaves its stream or deletes its session
// stops at once: its tracker request is aborted (the tracker sees the connection
// close), never tried again, and its lane place comes free.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/work_lane.hpp"
#include "fakes/fake_tracker.hpp"
#include "mcp/streamable_http_service.hpp"
#include "quorlan-client/client.hpp"
#include "server/server.hpp"

namespace quorlan_mcp::mcp {
namespace {

using namespace std::chrono_literals;

// Runs a StreamableHttpService on two threads of one io_context, with a WorkLane the test can
// inspect, over a tracker client pointed at a fake that never answers, so each tool call stays in
// flight until it is abandoned.
class AbandonedCallTest : public ::testing::Test {
 protected:
  AbandonedCallTest() {
    tracker_.set_default(quorlan_test::FakeAnswer::stalled());  // never answers
    auto client = quorlan_client::Client::create(tracker_.base_url(), "test-token");
    // A client that cannot be created throws from the constructor, which fails the test.
    if (!client) throw std::runtime_error(client.error().full_text());
    std::shared_ptr<const quorlan_client::Client> shared = std::move(*client);
    StreamableHttpConfig config;
    config.allowed_hosts = {"localhost"};
    service_ = StreamableHttpService::create(
        std::move(config),
        [shared]() -> RequestHandler { return server::request_handler(server::Server(server::shared_client(shared))); },
        io_.get_executor(), io_.get_executor(), lane_);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // close_all ends sessions and their calls first; then the work guard is dropped and io_ stopped,
  // so clearing the jthreads joins threads whose run has returned.
  ~AbandonedCallTest() override {
    service_->close_all();
    work_.reset();
    io_.stop();
    threads_.clear();
  }

  static McpHttpRequest request(std::string method, std::string body, std::optional<std::string> session = {}) {
    McpHttpRequest r;
    r.method = std::move(method);
    // Host must be localhost to match allowed_hosts; Accept lists both reply forms the service may
    // choose.
    r.headers = {{"Host", "localhost"},
                 {"Accept", "application/json, text/event-stream"},
                 {"Content-Type", "application/json"}};
    if (session) r.headers.emplace_back("mcp-session-id", *session);
    r.body = std::move(body);
    return r;
  }

  // Reads the session id from the Mcp-Session-Id header (empty if absent), drops the initialize
  // reply's event stream, then sends notifications/initialized, which must get 202.
  std::string initialize() {
    auto response = service_->handle(request(
        "POST", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"));
    EXPECT_EQ(response.status, 200u);
    std::string id;
    for (const auto& [name, value] : response.headers)
      if (name == "Mcp-Session-Id") id = value;
    response.events.reset();
    EXPECT_EQ(service_->handle(request("POST", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", id)).status,
              202u);
    return id;
  }

  // Waits (a few seconds at most) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    // Up to 5000 tries one millisecond apart, then one last check whose result is returned.
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  }

  quorlan_test::FakeTracker tracker_;
  asio::io_context io_;
  // Keeps io_.run from returning while nothing is queued; it is optional so the destructor can
  // release it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::jthread> threads_;
  std::shared_ptr<common::WorkLane> lane_ = std::make_shared<common::WorkLane>();
  std::shared_ptr<StreamableHttpService> service_;
};

TEST_F(AbandonedCallTest, TrackerRequestIsAbortedAndNeverRetried) {
  enum class Way { cancelled, client_left, session_deleted };
  const struct {
    const char* name;
    Way way;
  } cases[] = {
      {"notifications/cancelled", Way::cancelled},
      {"client closed its stream", Way::client_left},
      {"session deleted", Way::session_deleted},
  };
  // Every case opens a fresh session and clears the fake's requests, so the counts below concern
  // this case only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_.clear_requests();
    const auto session = initialize();
    auto call = service_->handle(request(
        "POST", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_current_user","arguments":{}}})",
        session));
    ASSERT_EQ(call.status, 200u);
    // The call is known to be in flight only once the tracker has its request and the lane shows
    // one place taken.
    ASSERT_TRUE(tracker_.wait_requests(1, 5s));
    ASSERT_EQ(lane_->running(), 1u);
    switch (c.way) {
      case Way::cancelled:
        EXPECT_EQ(service_->handle(request(
                                       "POST",
                                       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                                       session))
                      .status,
                  202u);
        break;
      case Way::client_left:
        // Dropping the event stream is how the client leaving its stream is simulated.
        call.events.reset();
        break;
      case Way::session_deleted:
        EXPECT_EQ(service_->handle(request("DELETE", "", session)).status, 200u);
        break;
    }
    // The tracker sees its connection close long before the client's time-out.
    EXPECT_TRUE(tracker_.wait_connections_open(0, 5s));
    // The place goes with the call; once it is free, no attempt can follow.
    EXPECT_TRUE(eventually([&] { return lane_->running() == 0; }));
    // One request line means the aborted request was never sent again.
    EXPECT_EQ(tracker_.request_lines().size(), 1u);
  }
}

}  // namespace
}  // namespace quorlan_mcp::mcp
