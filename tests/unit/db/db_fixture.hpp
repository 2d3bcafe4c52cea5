#pragma once
// A fresh database file under its own temporary directory, migrated, with a clock the
// test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/pool.hpp"
#include "db/pool_core.hpp"
#include "db/store.hpp"
#include "support/must.hpp"
#include "support/temp_dir.hpp"

namespace quorlan_mcp::db::testing {

using quorlan_test::must;

// Runs raw SQL on a pooled connection (for setting up what the store never does).
inline common::Status raw_exec(const Pool& pool, const std::string& sql) {
  auto lease = acquire(pool);
  if (!lease) return std::unexpected(lease.error());
  return (*lease)->exec(sql);
}

// The first column of the first row of a query, as an integer.
inline std::int64_t raw_int(const Pool& pool, const std::string& sql) {
  auto lease = must(acquire(pool));
  auto stmt = must(lease->prepare(sql));
  if (!must(stmt.step())) throw std::runtime_error("no row: " + sql);
  return sqlite3_column_int64(stmt.handle(), 0);
}

class DbTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000;

  DbTest() {
    PoolOptions options;
    options.clock = [this] { return clock_.load(); };
    pool_ = must(connect(url(), std::move(options)));
  }

  std::string url() const { return "sqlite://" + (dir_.path() / "store.db").string(); }
  std::int64_t now() const { return clock_.load(); }
  void advance(std::int64_t seconds) { clock_ += seconds; }

  std::int64_t make_user(const std::string& ostrum_id) {
    return must(upsert_user(pool_, ostrum_id, std::nullopt, std::nullopt, false)).id;
  }
  void make_client(const std::string& client_id) {
    must(insert_oauth_client(pool_, client_id, R"(["http://127.0.0.1/cb"])", std::nullopt));
  }

  quorlan_test::TempDir dir_{"db"};
  std::atomic<std::int64_t> clock_{kStart};
  Pool pool_;
};

}  // namespace quorlan_mcp::db::testing
