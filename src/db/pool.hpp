#pragma once
// The SQLite connection pool: the one way to the database. A cheap, copyable handle;
// copies share the same connections.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::db {

namespace detail {
class PoolCore;
}

struct PoolOptions {
  std::size_t max_connections = 10;
  // How long a caller waits for a free connection; waiters are served in arrival order.
  std::chrono::milliseconds acquire_timeout{std::chrono::seconds(30)};
  // How long SQLite waits on a locked database before giving up.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(5)};
  // An idle connection older than this is closed instead of handed out again.
  std::chrono::seconds idle_timeout{600};
  // Any connection older than this is replaced.
  std::chrono::seconds max_lifetime{1800};
  // The clock of the store's own timestamps (created_at, updated_at); now_unix when empty.
  std::function<std::int64_t()> clock;
};

class Pool {
 public:
  Pool() = default;  // not open: every operation fails
  explicit Pool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}

  bool is_open() const { return core_ != nullptr; }
  // Connections currently open (idle or in use).
  std::size_t open_connections() const;
  // The store's clock.
  std::int64_t now() const;

  const std::shared_ptr<detail::PoolCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::PoolCore> core_;
};

// Opens the pool from a database URL ("sqlite://path", "sqlite:path", ":memory:", with
// optional ?mode=&cache=&immutable=&vfs=), creating a missing database file. One
// connection is opened at once, so an unusable file fails here. Errors:
// "invalid SQLite URL: {url}" over the parser's message; "opening SQLite pool" over
// SQLite's message.
common::Result<Pool> open_pool(std::string_view url, PoolOptions options = {});

// open_pool, then the embedded migrations; a migration failure comes under
// "running SQLite migrations".
common::Result<Pool> connect(std::string_view url, PoolOptions options = {});

}  // namespace quorlan_mcp::db
