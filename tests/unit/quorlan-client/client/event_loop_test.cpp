// Requests run on the caller's event loop and hold no thread while they wait: many
// calls share one thread, their retry waits included, and share its connections.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "client_test_support.hpp"

namespace quorlan_client::testing {
namespace {

namespace asio = boost::asio;

constexpr int kCalls = 40;

std::string target(int i) { return "/api/r/" + std::to_string(i); }

asio::awaitable<void> fetch(const Client& client, int i, std::vector<std::string>& bodies) {
  auto body = co_await client.get_json<json::Value>(target(i));
  bodies[static_cast<std::size_t>(i)] = body ? json::to_compact(*body) : body.error().to_string();
}

TEST(EventLoopTest, RetryWaitsOfManyCallsOverlapOnOneThread) {
  FakeTracker tracker;
  for (int i = 0; i < kCalls; ++i)
    tracker.on_sequence("GET", target(i), {FakeAnswer::text(503, "busy"), FakeAnswer::json(std::to_string(i))});
  Client::Options options = fast_options();
  options.retry_backoff = {300ms, 300ms};
  auto client = make_client(tracker.base_url(), "tok", options);

  asio::io_context loop;  // run by this thread alone
  std::vector<std::string> bodies(kCalls);
  for (int i = 0; i < kCalls; ++i) asio::co_spawn(loop, fetch(*client, i, bodies), asio::detached);
  loop.run();

  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], std::to_string(i));
  // Every first attempt came before any second one: no call's wait held the thread
  // that the others needed to send theirs.
  std::map<std::string, int> seen;
  int firsts_before_any_retry = 0;
  for (const auto& line : tracker.request_lines()) {
    if (++seen[line] > 1) break;
    ++firsts_before_any_retry;
  }
  EXPECT_EQ(firsts_before_any_retry, kCalls);
}

TEST(EventLoopTest, CallsInFlightTogetherOpenNoMoreConnectionsThanCalls) {
  FakeTracker tracker;
  tracker.on("GET", "/api/same", FakeAnswer::json("1"));
  tracker.answer_in_groups(8);  // eight surely in flight at once
  auto client = make_client(tracker.base_url());

  asio::io_context loop;
  std::vector<std::string> bodies(64);
  auto same = [&](int i) -> asio::awaitable<void> {
    auto body = co_await client->get_json<json::Value>("/api/same");
    bodies[static_cast<std::size_t>(i)] = body ? json::to_compact(*body) : body.error().to_string();
  };
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 8; ++i) asio::co_spawn(loop, same(round * 8 + i), asio::detached);
    loop.run();
    loop.restart();
  }
  for (const auto& body : bodies) EXPECT_EQ(body, "1");
  // Eight rounds of eight calls on one loop reuse the first round's connections.
  EXPECT_LE(tracker.connections_accepted(), 8u);
}

asio::awaitable<std::string> fetch_one(const Client& client) {
  auto body = co_await client.get_json<json::Value>("/api/one");
  co_return body ? json::to_compact(*body) : body.error().to_string();
}

TEST(EventLoopTest, TransferStartedOnAStrandIsDrivenOffIt) {
  FakeTracker tracker;
  tracker.on("GET", "/api/one", FakeAnswer::json("1"));
  auto client = make_client(tracker.base_url());

  asio::io_context loop;
  auto work = asio::make_work_guard(loop);
  auto strand = asio::make_strand(loop);
  auto body = asio::co_spawn(strand, fetch_one(*client), asio::use_future);
  // The strand is held once the request has started: the connect, the send and the
  // answer must go on without it, on the loop's other thread.
  std::promise<bool> reached;
  asio::post(strand, [&] {
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = !tracker.request_lines().empty();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reached.set_value(seen);
  });
  std::jthread first([&] { loop.run(); });
  std::jthread second([&] { loop.run(); });

  const bool sent = reached.get_future().get();
  const bool answered = body.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  work.reset();
  loop.stop();
  first.join();
  second.join();
  EXPECT_TRUE(sent) << "the request never left while its strand was held";
  ASSERT_TRUE(answered);
  EXPECT_EQ(body.get(), "1");
}

}  // namespace
}  // namespace quorlan_client::testing
