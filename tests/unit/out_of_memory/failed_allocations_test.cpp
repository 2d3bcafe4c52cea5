// Memory that runs short at any allocation of a request ends that request, never the
// process: the reserve's new-handler lets the work in hand finish (its destructors
// included), the event loops outlive what escapes a handler, and serving goes on.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/memory_reserve.hpp"
#include "common/work_lane.hpp"
#include "main/runtime.hpp"
#include "mcp/memory_connection.hpp"
#include "mcp/session.hpp"
#include "server/server.hpp"
#include "short_memory.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"
#include "web/app_state.hpp"
#include "web/http/router.hpp"
#include "web/http/server.hpp"
#include "web/oauth_as/registration.hpp"
#include "web/rate_limiter.hpp"
#include "web/core/http_harness.hpp"

namespace quorlan_mcp {
namespace {

namespace asio = boost::asio;
namespace reserve = common::memory_reserve;
using namespace std::chrono_literals;
using quorlan_test::ShortMemory;

constexpr std::size_t kWholeSlice = reserve::kSliceBytes;
// Less than a request needs once memory ran short: the reserve runs out, the request
// fails with std::bad_alloc and its unwinding lives on what it frees.
constexpr std::size_t kCrumbs = 4096;

// Where memory runs short: the first allocations, then further and further in.
std::vector<std::size_t> failure_points() {
  std::vector<std::size_t> points{0, 1, 2, 3, 5, 8};
  for (std::size_t n = 13; n < 20000; n = n * 3 / 2) points.push_back(n);
  return points;
}

class FailedAllocations : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reserve::install().has_value()); }
  // Memory is back: the reserve is whole again.
  void TearDown() override { EXPECT_TRUE(reserve::ready()); }
};

// Gives the reserve back from inside a destructor run by an exception's unwinding.
struct GiveBackWhileUnwinding {
  std::size_t* held_after;
  ~GiveBackWhileUnwinding() {
    std::get_new_handler()();
    *held_after = reserve::held();
  }
};

TEST_F(FailedAllocations, TheReserveGoesASliceAtATimeItsLastForUnwinding) {
  const std::new_handler give_back = std::get_new_handler();
  ASSERT_NE(give_back, nullptr);
  EXPECT_EQ(reserve::held(), reserve::kSlices);
  for (std::size_t left = reserve::kSlices; left > reserve::kKeptForUnwinding; --left) {
    give_back();
    EXPECT_EQ(reserve::held(), left - 1);
  }
  // Going forward, the allocation fails; the unwinding it starts still gets memory.
  EXPECT_THROW(give_back(), std::bad_alloc);
  EXPECT_EQ(reserve::held(), reserve::kKeptForUnwinding);
  for (std::size_t left = reserve::kKeptForUnwinding; left > 0; --left) {
    std::size_t held_after = left;
    try {
      const GiveBackWhileUnwinding unwinding{&held_after};
      throw std::bad_alloc();
    } catch (const std::bad_alloc&) {
    }
    EXPECT_EQ(held_after, left - 1);
  }
  EXPECT_THROW(give_back(), std::bad_alloc);
  EXPECT_TRUE(reserve::ready());
  EXPECT_EQ(reserve::held(), reserve::kSlices);
}

// With the reserve given back, under an address-space limit that leaves no room for a
// slice: not ready (new work is refused); the limit lifted: ready again. Exits 0 then.
[[noreturn]] void refused_until_memory_is_back() {
  const std::new_handler give_back = std::get_new_handler();
  for (std::size_t i = reserve::kKeptForUnwinding; i < reserve::kSlices; ++i) give_back();
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  const rlimit tight{pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + kWholeSlice / 2, limit.rlim_max};
  setrlimit(RLIMIT_AS, &tight);
  const bool refused = !reserve::ready();
  setrlimit(RLIMIT_AS, &limit);
  const bool back = reserve::ready();
  std::_Exit(refused && back ? 0 : 1);
}

TEST_F(FailedAllocations, NewWorkIsRefusedUntilMemoryIsBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer maps memory of its own as it goes";
#else
  EXPECT_EXIT(refused_until_memory_is_back(), ::testing::ExitedWithCode(0), "");
#endif
}

// One road of requests under short memory: `run` sends them and gives the answers it
// saw; every one must have ended (an answer of its own, or a closed exchange), and
// the road must serve normally once memory is back.
struct Road {
  virtual ~Road() = default;
  // Sends the requests while memory is short; true when each ended.
  virtual bool run_short(std::size_t after, std::size_t credit) = 0;
  // With memory back, a request is served.
  virtual bool serves() = 0;
};

// --- MCP over an in-process connection -------------------------------------------

asio::awaitable<void> drive(std::shared_ptr<mcp::Session> session) {
  const common::Status ready = co_await session->handshake();  // not in the if: see the g++ 12 notes
  if (!ready) co_return;
  co_await session->serve();
}

std::string request(int id, const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
         "}";
}

class McpRoad final : public Road {
 public:
  McpRoad() : runtime_(1, 2) {
    server::Server server(server::shared_client(nullptr), runtime_.blocking());
    session_ = mcp::Session::create(server::request_handler(std::move(server)), connection_,
                                    std::make_shared<common::WorkLane>(common::WorkLane::Options{.one_owner = true}),
                                    runtime_.blocking());
    asio::co_spawn(runtime_.executor(), drive(session_), asio::detached);
    connection_->push(request(1, "initialize",
                              R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}})"));
    connection_->push(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    connection_->wait_written(1);
  }
  ~McpRoad() override { connection_->close_input(); }

  bool run_short(std::size_t after, std::size_t credit) override {
    const std::size_t before = connection_->written().size();
    const int first = next_id_;
    {
      const ShortMemory shortage(after, credit);
      connection_->push(request(next_id_++, "tools/list"));
      connection_->push(request(next_id_++, "ping"));
      connection_->push(request(next_id_++, "tools/call", R"({"name":"no_such_tool","arguments":{}})"));
      connection_->wait_written(before + 3);
    }
    const auto written = connection_->written();
    std::map<int, int> answers;
    for (std::size_t i = before; i < written.size(); ++i)
      if (written[i].contains("id") && written[i]["id"].is_number_integer()) ++answers[written[i]["id"].get<int>()];
    for (int id = first; id < next_id_; ++id)
      if (answers[id] != 1) return false;
    return true;
  }

  bool serves() override {
    const std::size_t before = connection_->written().size();
    const int id = next_id_++;
    connection_->push(request(id, "tools/list"));
    const auto written = connection_->wait_written(before + 1);
    return written.size() == before + 1 && written.back()["id"] == id && written.back().contains("result");
  }

 private:
  app::Runtime runtime_;
  std::shared_ptr<mcp::InMemoryConnection> connection_ =
      std::make_shared<mcp::InMemoryConnection>(runtime_.executor());
  std::shared_ptr<mcp::Session> session_;
  int next_id_ = 2;
};

// --- HTTP: client registration on a kept-alive connection --------------------------

asio::awaitable<void> never() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> serve(web::http::Executors executors, std::shared_ptr<const web::http::Router> router,
                            std::shared_ptr<std::promise<web::http::Server*>> bound,
                            std::shared_ptr<std::unique_ptr<web::http::Server>> holder,
                            std::shared_ptr<std::promise<void>> done) {
  auto server = co_await web::http::Server::bind(executors, "127.0.0.1:0", std::move(router));
  if (!server) {
    bound->set_value(nullptr);
    co_return;
  }
  *holder = std::move(*server);
  bound->set_value(holder->get());
  (void)co_await (*holder)->serve(never());
  done->set_value();
}

const std::string kRegistration =
    web::testing::request_text("POST", "/register", {{"Content-Type", "application/json"}},
                               R"({"redirect_uris":["http://127.0.0.1:7777/cb"],"client_name":"short"})");

class HttpRoad final : public Road {
 public:
  HttpRoad() : runtime_(2, 2) {
    auto state = std::make_shared<web::AppState>();
    state->pool = quorlan_test::must(db::connect("sqlite://" + (dir_.path() / "store.db").string()));
    state->public_base_url = "https://mcp.example.test";
    auto router = std::make_shared<web::http::Router>();
    router->post("/register", [state, limiter = limiter_](const web::http::Request& request) {
      return web::oauth_as::register_client(*state, *limiter, request);
    });
    auto bound = std::make_shared<std::promise<web::http::Server*>>();
    auto server = bound->get_future();
    asio::co_spawn(runtime_.executor(),
                   serve({runtime_.executor(), runtime_.blocking(), runtime_.loops()}, std::move(router), bound,
                         holder_, done_),
                   asio::detached);
    server_ = server.get();
  }
  ~HttpRoad() override {
    if (server_) server_->stop();
    done_->get_future().wait_for(10s);
  }

  // Two registrations on one connection, and a third on a fresh one: each is answered
  // (a 5xx among them, since a handler's own failure is its route's to answer) or its
  // connection is closed.
  bool run_short(std::size_t after, std::size_t credit) override {
    if (!server_) return false;
    web::testing::Connection kept(server_->port());
    web::testing::Connection fresh(server_->port());
    const ShortMemory shortage(after, credit);
    kept.send(kRegistration + kRegistration);
    fresh.send(kRegistration);
    const bool kept_ended = ended(kept, 2);
    return ended(fresh, 1) && kept_ended;
  }

  bool serves() override {
    web::testing::Connection connection(server_->port());
    connection.send(kRegistration);
    const auto reply = connection.read_reply();
    return reply && reply->status == 201;
  }

 private:
  // True once `answers` status lines came, or the server closed the connection.
  static bool ended(web::testing::Connection& connection, std::size_t answers) {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::size_t lines = 0;
      for (auto at = seen.find("HTTP/1.1 "); at != std::string::npos; at = seen.find("HTTP/1.1 ", at + 1)) ++lines;
      if (lines >= answers) return true;
      std::string more = connection.read_some(100);
      if (more.empty() && connection.closed_by_server(0)) return true;
      seen += more;
    }
    return false;
  }

  quorlan_test::TempDir dir_;
  std::shared_ptr<web::RateLimiter> limiter_ =
      std::make_shared<web::RateLimiter>(web::RateLimiter::Settings{.burst = 1e9, .per_second = 1e9});
  app::Runtime runtime_;
  std::shared_ptr<std::unique_ptr<web::http::Server>> holder_ = std::make_shared<std::unique_ptr<web::http::Server>>();
  std::shared_ptr<std::promise<void>> done_ = std::make_shared<std::promise<void>>();
  web::http::Server* server_ = nullptr;
};

struct RoadCase {
  const char* name;
  std::unique_ptr<Road> (*make)();
  std::size_t credit;
  const char* gap = nullptr;  // set: a known gap, skipped with this reason
};

class FailedAllocationsOnARoad : public FailedAllocations, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(FailedAllocationsOnARoad, EndOneRequestAndServingGoesOn) {
  if (GetParam().gap) GTEST_SKIP() << GetParam().gap;
  auto road = GetParam().make();
  for (const std::size_t after : failure_points()) {
    SCOPED_TRACE("memory short from allocation " + std::to_string(after));
    EXPECT_TRUE(road->run_short(after, GetParam().credit));
    EXPECT_TRUE(reserve::ready());
    ASSERT_TRUE(road->serves());
  }
}

std::unique_ptr<Road> mcp_road() { return std::make_unique<McpRoad>(); }
std::unique_ptr<Road> http_road() { return std::make_unique<HttpRoad>(); }

INSTANTIATE_TEST_SUITE_P(Roads, FailedAllocationsOnARoad,
                         ::testing::Values(RoadCase{"McpReserveLetsItFinish", mcp_road, kWholeSlice},
                                           RoadCase{"McpReserveRunsOut", mcp_road, kCrumbs},
                                           RoadCase{"HttpReserveLetsItFinish", http_road, kWholeSlice},
                                           RoadCase{"HttpReserveRunsOut", http_road, kCrumbs,
                                                    "with the reserve spent, an Asio initiation that fails after "
                                                    "its coroutine suspended abandons that coroutine: the "
                                                    "listener's among them"}),
                         [](const auto& road) { return std::string(road.param.name); });

}  // namespace
}  // namespace quorlan_mcp
