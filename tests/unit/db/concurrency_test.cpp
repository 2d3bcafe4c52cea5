#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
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
  Concurrency() {
    make_client("client");
    user_ = make_user("u");
  }

  // Runs `use` from `callers` threads released together; how many of them got 1.
  int winners(int callers, const std::function<Result<std::int64_t>()>& use) {
    std::barrier start(callers);
    std::atomic<int> ones{0};
    std::atomic<int> failures{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto changed = use();
        if (!changed) ++failures;
        else if (*changed == 1) ++ones;
      });
    }
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    return ones.load();
  }

  std::int64_t user_ = 0;
};

TEST_F(Concurrency, OneRedemptionOfACodeWins) {
  for (int round = 0; round < 5; ++round) {
    const std::string code = "code-" + std::to_string(round);
    must(insert_authorization_code(pool_, code, "client", user_, "http://x/cb", std::nullopt, std::nullopt,
                                   now() + 600));
    EXPECT_EQ(winners(8, [&] { return consume_authorization_code(pool_, code, now()); }), 1) << code;
  }
}

TEST_F(Concurrency, OneRotationOfARefreshTokenWins) {
  for (int round = 0; round < 5; ++round) {
    const std::string token = "rt-" + std::to_string(round);
    must(insert_refresh_token(pool_, token, "client", user_, now() + 3600, std::nullopt));
    EXPECT_EQ(winners(8, [&] { return revoke_refresh_token(pool_, token); }), 1) << token;
  }
}

TEST(Pool, WaitsForAFreeConnectionUpToTheTimeout) {
  testing::TempDir dir;
  PoolOptions options;
  options.max_connections = 2;
  options.acquire_timeout = std::chrono::milliseconds(100);
  Pool pool = must(open_pool("sqlite://" + (dir.path() / "p.db").string(), options));

  auto first = must(acquire(pool));
  auto second = must(acquire(pool));
  EXPECT_EQ(pool.open_connections(), 2u);
  auto third = acquire(pool);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "pool timed out while waiting for an open connection");

  std::jthread release([lease = std::move(first)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto done = std::move(lease);
  });
  EXPECT_TRUE(acquire(pool).has_value());
  EXPECT_EQ(pool.open_connections(), 2u);
}

TEST(Pool, EveryConnectionEnforcesForeignKeys) {
  testing::TempDir dir;
  Pool pool = must(open_pool("sqlite://" + (dir.path() / "p.db").string()));
  std::vector<Lease> leases;
  for (int i = 0; i < 10; ++i) {
    leases.push_back(must(acquire(pool)));
    auto stmt = must(leases.back()->prepare("PRAGMA foreign_keys"));
    ASSERT_TRUE(must(stmt.step()));
    EXPECT_EQ(sqlite3_column_int64(stmt.handle(), 0), 1) << "connection " << i;
  }
  EXPECT_EQ(pool.open_connections(), 10u);
}

TEST(Pool, ClosedPoolHandleFails) {
  Pool closed;
  auto user = get_user_by_id(closed, 1);
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().chain(), (std::vector<std::string>{"fetching user by id", "the database pool is not open"}));
}

}  // namespace
}  // namespace quorlan_mcp::db
