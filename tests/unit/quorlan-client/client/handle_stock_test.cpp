// Connections toward the tracker: Clients made per call over one shared pool reuse
// the connections of their event loop, each request with its own token; concurrent
// calls open no more connections than are in flight, and later ones reuse them; the
// name-lookup cache is shared by every handle of the pool.
#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_test_support.hpp"
#include "quorlan-client/handle_stock.hpp"
#include "quorlan-client/curl_easy.hpp"

namespace quorlan_client::testing {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "/api/users/me";

// One GET with `client`; whether it succeeded.
Task<bool> call(std::shared_ptr<Client> client) {
  if (!client) co_return false;
  co_return (co_await client->get_json<json::Value>(kTarget)).has_value();
}

// The client's own deadline stays well above the time the tracker holds a request
// back to gather its group.
class HandleStockTest : public ::testing::Test {
 protected:
  HandleStockTest() { tracker.on("GET", kTarget, FakeAnswer::json(R"({"login":"ann"})")); }

  // A Client made for one call, as the HTTP service does, over the shared pool.
  std::shared_ptr<Client> client_for(std::string token) const {
    Client::Options options;
    options.handles = pool;
    return make_client(tracker.base_url(), std::move(token), std::move(options));
  }

  // One call per token, one after the other, each with a Client of its own; true when
  // every call succeeded.
  Task<bool> call_in_turn(const std::vector<std::string>& tokens) const {
    for (const auto& token : tokens) {
      if (!co_await call(client_for(token))) co_return false;
    }
    co_return true;
  }

  // One call per token, all at once on the calling coroutine's event loop, each with a
  // Client of its own (or with `shared` when given); true when every call succeeded.
  Task<bool> call_at_once(const std::vector<std::string>& tokens, std::shared_ptr<Client> shared = nullptr) const {
    const auto loop = co_await asio::this_coro::executor;
    asio::steady_timer all_done(loop, asio::steady_timer::time_point::max());
    std::size_t left = tokens.size();
    bool ok = true;
    for (const auto& token : tokens) {
      asio::co_spawn(loop, call(shared ? shared : client_for(token)), [&](std::exception_ptr failure, bool done) {
        ok = ok && !failure && done;
        if (--left == 0) all_done.cancel();
      });
    }
    boost::system::error_code cancelled;
    if (left > 0) co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    co_return ok;
  }

  struct Wave {
    bool ok = false;                  // every call of the wave succeeded
    std::size_t connections = 0;      // accepted by the tracker so far
    std::vector<std::string> tokens;  // the bearer tokens of the wave, sorted
  };

  // The waves of calls one after the other on one event loop, each wave's calls all
  // at once (see call_at_once).
  Task<std::vector<Wave>> in_waves(std::vector<std::vector<std::string>> waves,
                                   std::shared_ptr<Client> shared = nullptr) {
    std::vector<Wave> out;
    for (const auto& wave : waves) {
      const bool ok = co_await call_at_once(wave, shared);
      out.push_back({.ok = ok, .connections = tracker.connections_accepted(), .tokens = tokens_received()});
      tracker.clear_requests();
    }
    co_return out;
  }

  // The bearer tokens the tracker received, sorted.
  std::vector<std::string> tokens_received() const {
    std::vector<std::string> out;
    for (const auto& request : tracker.requests()) out.push_back(request.header("Authorization").value_or("<none>"));
    std::ranges::sort(out);
    return out;
  }

  static std::vector<std::string> tokens(std::string_view prefix, std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(std::string(prefix) + std::to_string(i));
    return out;
  }

  static std::vector<std::string> bearers(std::vector<std::string> tokens) {
    for (auto& token : tokens) token = "Bearer " + token;
    std::ranges::sort(tokens);
    return tokens;
  }

  FakeTracker tracker;
  std::shared_ptr<HandleStock> pool = HandleStock::create().value();
};

TEST_F(HandleStockTest, SequentialClientsForDifferentTokensShareOneConnection) {
  const auto users = tokens("user-", 6);
  ASSERT_TRUE(run_sync(call_in_turn(users)));

  EXPECT_EQ(tracker.connections_accepted(), 1u);
  const auto requests = tracker.requests();
  ASSERT_EQ(requests.size(), users.size());
  for (std::size_t i = 0; i < users.size(); ++i)
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + users[i]) << "call " << i;
}

TEST_F(HandleStockTest, ConcurrentCallsOpenOneConnectionEachAndTheNextWaveReusesThem) {
  constexpr std::size_t kInFlight = 8;
  tracker.answer_in_groups(kInFlight);

  const auto first = tokens("first-", kInFlight);
  const auto second = tokens("second-", kInFlight);
  const auto waves = run_sync(in_waves({first, second}));
  ASSERT_EQ(waves.size(), 2u);
  ASSERT_TRUE(waves[0].ok);
  EXPECT_EQ(waves[0].connections, kInFlight);

  ASSERT_TRUE(waves[1].ok);
  EXPECT_EQ(waves[1].connections, kInFlight) << "the second wave opened connections";
  EXPECT_EQ(waves[1].tokens, bearers(second));
}

TEST_F(HandleStockTest, OneClientWithManyCallsInFlightKeepsItsConnections) {
  constexpr std::size_t kInFlight = 32;
  tracker.answer_in_groups(kInFlight);
  const auto client = make_client(tracker.base_url(), "tok", Client::Options{});
  ASSERT_NE(client, nullptr);

  const auto waves = run_sync(in_waves(std::vector(3, std::vector<std::string>(kInFlight)), client));
  ASSERT_EQ(waves.size(), 3u);
  for (std::size_t wave = 0; wave < waves.size(); ++wave) {
    ASSERT_TRUE(waves[wave].ok) << "wave " << wave + 1;
    EXPECT_EQ(waves[wave].connections, kInFlight) << "after wave " << wave + 1;
  }
}

TEST_F(HandleStockTest, HandlesShareOneNameLookupCache) {
  // A host name that only the pool's cache knows: one handle puts it there, and the
  // pool's other handles, reset in between, find it there.
  const std::string host = "tracker.invalid:" + std::to_string(tracker.port());
  const std::string url = "http://" + host + std::string(kTarget);
  auto get = [&](CURL* handle, curl_slist* resolve) {
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, curl::append_to_string);
    std::string body;
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    return curl_easy_perform(handle);
  };
  {
    curl::HeaderList resolve;
    resolve.add(host + ":127.0.0.1");
    curl::EasyPool::Lease seeding(pool->handles());
    curl::EasyPool::Lease other(pool->handles());
    ASSERT_NE(seeding.get(), other.get());
    ASSERT_EQ(get(seeding.get(), resolve.get()), CURLE_OK);
    EXPECT_EQ(get(other.get(), nullptr), CURLE_OK);
  }

  Client::Options options = fast_options();
  options.handles = pool;
  const auto client = make_client("http://" + host, "tok", std::move(options));
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(run_sync(client->get_json<json::Value>(kTarget)).has_value());
  EXPECT_EQ(tracker.count("GET", kTarget), 3u);
  // The handles above keep their connections to themselves; the Client's event loop
  // connects anew, to a name only the pool's cache knows.
  EXPECT_EQ(tracker.connections_accepted(), 3u) << "the Client's event loop makes a connection of its own";
}

}  // namespace
}  // namespace quorlan_client::testing
