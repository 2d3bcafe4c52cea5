/*
 * Tests that the store's one-time operations stay one-time under parallel callers, and that the
 * connection pool shares its bounded connections fairly. The Concurrency fixture creates a client
 * and a user. Its winners helper then releases threads together and counts how many saw exactly
 * one changed row. The Pool tests exhaust the pool by holding leases. They then poll the pool
 * core's contention counters with eventually to check timeouts, arrival order, and that a
 * timed-out waiter leaves the queue. A default-constructed pool is checked to fail with a chained
 * error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_fixture.hpp"

namespace quorlan_mcp::db {
namespace {

using testing::DbTest;
using testing::must;

class Concurrency : public DbTest {
 protected:
  // The code and token rows inserted by the tests refer to this client id and this user, so both
  // must exist before any test body runs.
  Concurrency() {
    make_client("client");
    user_ = make_user("u");
  }

  // Runs `use` from `callers` threads released together; how many of them got 1.
  int winners(int callers, const std::function<Result<std::int64_t>()>& use) {
    // The barrier holds every thread until all `callers` have arrived, so the calls start together
    // and really race.
    std::barrier start(callers);
    std::atomic<int> ones{0};
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      // The lambda captures by reference; the threads are joined at clear() below, before start,
      // ones and failures are destroyed.
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto changed = use();
        // An error counts as a failure. Any other result besides 1, such as 0 rows changed, is a
        // caller that lost the race.
        if (!changed) ++failures;
        else if (*changed == 1) ++ones;
      });
    }
    // Destroying the jthreads joins them, so the counts read below are final.
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    return ones.load();
  }

  std::int64_t user_ = 0;
};

TEST_F(Concurrency, OneRedemptionOfACodeWins) {
  for (int round = 0; round < 5; ++round) {
    // Each round uses a fresh code, so the row consumed in an earlier round cannot affect this
    // one.
    const std::string code = "code-" + std::to_string(round);
    must(insert_authorization_code(pool_, code, "client", user_, "http://x/cb", std::nullopt, std::nullopt,
                                   now() + 600));
    // Eight callers consume the same code at once, and exactly one may see one row changed.
    EXPECT_EQ(winners(8, [&] { return consume_authorization_code(pool_, code, now()); }), 1) << code;
  }
}

TEST_F(Concurrency, OneRotationOfARefreshTokenWins) {
  for (int round = 0; round < 5; ++round) {
    const std::string token = "rt-" + std::to_string(round);
    must(insert_refresh_token(pool_, token, "client", user_, now() + 3600, std::nullopt));
    // The same race, for revoking one refresh token from eight threads.
    EXPECT_EQ(winners(8, [&] { return revoke_refresh_token(pool_, token); }), 1) << token;
  }
}

TEST(Pool, WaitsForAFreeConnectionUpToTheTimeout) {
  quorlan_test::TempDir dir;
  PoolOptions options;
  options.max_connections = 2;
  options.acquire_timeout = std::chrono::milliseconds(100);
  Pool pool = must(open_pool("sqlite://" + (dir.path() / "p.db").string(), options));

  auto first = must(acquire(pool));
  auto second = must(acquire(pool));
  EXPECT_EQ(pool.open_connections(), 2u);
  // Both connections are leased, so this acquire waits the full 100 ms and then fails.
  auto third = acquire(pool);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "pool timed out while waiting for an open connection");

  // The lease moves into the thread, which drops it after about 20 ms. The acquire below is
  // waiting by then and gets that connection well within the 100 ms timeout.
  std::jthread release([lease = std::move(first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto done = std::move(lease);
  });
  EXPECT_TRUE(acquire(pool).has_value());
  // The count is still 2 because the returned connection is reused, not a new one opened.
  EXPECT_EQ(pool.open_connections(), 2u);
}

// Polls `done` until it holds; false after a few seconds.
bool eventually(const std::function<bool()>& done) {
  // Five seconds bounds a condition that normally holds within milliseconds, so a stuck wait fails
  // the assertion instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Pool, AGiveBackWakesOnlyTheHeadWaiterAndWaitersAreServedInArrivalOrder) {
  quorlan_test::TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  Pool pool = must(open_pool("sqlite://" + (dir.path() / "p.db").string(), options));
  const auto& core = *pool.core();
  // The lease is held in an optional so reset() can give it back at a chosen moment.
  std::optional<Lease> held(must(acquire(pool)));

  constexpr int kWaiters = 8;
  std::mutex mutex;
  std::vector<int> served;
  std::atomic<bool> go_on{false};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter blocks in acquire until served, records its index, then keeps its lease until
    // go_on is set.
    waiters.emplace_back([&, i] {
      auto lease = must(acquire(pool));
      {
        std::lock_guard lock(mutex);
        served.push_back(i);
      }
      go_on.wait(false);  // keeps the connection until the test lets the queue move on
    });
    // Waiting until the count reaches i+1 before starting the next thread fixes the arrival order
    // as 0, 1, …, 7.
    ASSERT_TRUE(eventually([&] { return core.contention().waiting == static_cast<std::size_t>(i) + 1; }));
  }

  held.reset();  // one give-back
  // When waiter 0 takes the connection, the waiting count drops from 8 to 7.
  ASSERT_TRUE(eventually([&] { return core.contention().waiting == kWaiters - 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // room for a wrongly woken waiter
  {
    std::lock_guard lock(mutex);
    // Only waiter 0 may be served here, since it still holds the one connection.
    EXPECT_EQ(served, std::vector<int>{0});
  }
  EXPECT_EQ(core.contention().futile_wakeups, 0u);

  // Each waiter now drops its lease in turn. Clearing the jthreads joins them, so served is
  // complete when read below.
  go_on = true;
  go_on.notify_all();
  waiters.clear();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(core.contention().futile_wakeups, 0u);
  // Eight waiters were served through a single connection.
  EXPECT_EQ(pool.open_connections(), 1u);
}

TEST(Pool, ATimedOutWaiterLeavesTheQueue) {
  quorlan_test::TempDir dir;
  PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(300);
  Pool pool = must(open_pool("sqlite://" + (dir.path() / "p.db").string(), options));
  std::optional<Lease> held(must(acquire(pool)));

  auto late = acquire(pool);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "pool timed out while waiting for an open connection");
  // A waiting count of 0 shows the timed-out caller removed itself from the queue.
  EXPECT_EQ(pool.core()->contention().waiting, 0u);

  // The next give-back goes to the caller queued now, not to the one that left.
  std::atomic<bool> served{false};
  std::jthread next([&] { served = acquire(pool).has_value(); });
  // The thread must be queued before the give-back, so the reset below really goes to a waiter.
  ASSERT_TRUE(eventually([&] { return pool.core()->contention().waiting == 1; }));
  held.reset();
  // If the give-back went to the caller that left, this acquire would time out after 300 ms and
  // served would stay false.
  next.join();
  EXPECT_TRUE(served);
}

TEST(Pool, ClosedPoolHandleFails) {
  // A default-constructed pool with nothing opened.
  Pool closed;
  auto user = get_user_by_id(closed, 1);
  ASSERT_FALSE(user);
  // The store puts its own context ahead of the pool's error in the chain.
  EXPECT_EQ(user.error().chain(), (std::vector<std::string>{"fetching user by id", "the database pool is not open"}));
}

}  // namespace
}  // namespace quorlan_mcp::db
