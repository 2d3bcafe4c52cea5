// Connections toward the tracker: Clients made per call over one shared pool reuse
// its connections, each request with its own token; concurrent calls open no more
// connections than are in flight, and later ones reuse them; the name-lookup cache is
// shared by every handle of the pool.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client_test_support.hpp"
#include "quorlan-client/connection_pool.hpp"
#include "quorlan-client/curl_easy.hpp"

namespace quorlan_client::testing {
namespace {

constexpr std::string_view kTarget = "/api/users/me";

// The client's own deadline stays well above the time the tracker holds a request
// back to gather its group.
class ConnectionPoolTest : public ::testing::Test {
 protected:
  ConnectionPoolTest() { tracker.on("GET", kTarget, FakeAnswer::json(R"({"login":"ann"})")); }

  // A Client made for one call, as the HTTP service does, over the shared pool.
  std::shared_ptr<Client> client_for(std::string token) const {
    Client::Options options;
    options.connections = pool;
    return make_client(tracker.base_url(), std::move(token), std::move(options));
  }

  // One call per token, all at once, each on its own thread with a Client of its own
  // (or with `shared` when given); true when every call succeeded.
  bool call_at_once(const std::vector<std::string>& tokens, const std::shared_ptr<Client>& shared = nullptr) {
    std::vector<int> ok(tokens.size(), 0);
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        threads.emplace_back([&, i] {
          const auto client = shared ? shared : client_for(tokens[i]);
          ok[i] = client && client->get_json<json::Value>(kTarget).has_value();
        });
      }
    }
    return std::ranges::all_of(ok, [](int v) { return v == 1; });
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
  std::shared_ptr<ConnectionPool> pool = ConnectionPool::create().value();
};

TEST_F(ConnectionPoolTest, SequentialClientsForDifferentTokensShareOneConnection) {
  const auto users = tokens("user-", 6);
  for (const auto& token : users) {
    const auto client = client_for(token);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->get_json<json::Value>(kTarget).has_value());
  }

  EXPECT_EQ(tracker.connections_accepted(), 1u);
  const auto requests = tracker.requests();
  ASSERT_EQ(requests.size(), users.size());
  for (std::size_t i = 0; i < users.size(); ++i)
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + users[i]) << "call " << i;
}

TEST_F(ConnectionPoolTest, ConcurrentCallsOpenOneConnectionEachAndTheNextWaveReusesThem) {
  constexpr std::size_t kInFlight = 8;
  tracker.answer_in_groups(kInFlight);

  const auto first = tokens("first-", kInFlight);
  ASSERT_TRUE(call_at_once(first));
  EXPECT_EQ(tracker.connections_accepted(), kInFlight);

  tracker.clear_requests();
  const auto second = tokens("second-", kInFlight);
  ASSERT_TRUE(call_at_once(second));
  EXPECT_EQ(tracker.connections_accepted(), kInFlight) << "the second wave opened connections";
  EXPECT_EQ(tokens_received(), bearers(second));
}

TEST_F(ConnectionPoolTest, OneClientWithManyCallsInFlightKeepsItsConnections) {
  constexpr std::size_t kInFlight = 32;
  tracker.answer_in_groups(kInFlight);
  const auto client = make_client(tracker.base_url(), "tok", Client::Options{});
  ASSERT_NE(client, nullptr);

  for (int wave = 1; wave <= 3; ++wave) {
    ASSERT_TRUE(call_at_once(std::vector<std::string>(kInFlight), client)) << "wave " << wave;
    EXPECT_EQ(tracker.connections_accepted(), kInFlight) << "after wave " << wave;
  }
}

TEST_F(ConnectionPoolTest, HandlesShareOneNameLookupCache) {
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
  options.connections = pool;
  const auto client = make_client("http://" + host, "tok", std::move(options));
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->get_json<json::Value>(kTarget).has_value());
  EXPECT_EQ(tracker.count("GET", kTarget), 3u);
  EXPECT_EQ(tracker.connections_accepted(), 2u) << "the Client reuses a connection of the pool";
}

}  // namespace
}  // namespace quorlan_client::testing
