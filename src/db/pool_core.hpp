#pragma once
// The pool's insides and the lease through which the store borrows a connection.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace quorlan_mcp::db {

namespace detail {

struct PooledConnection {
  std::unique_ptr<sql::Connection> conn;
  std::chrono::steady_clock::time_point opened_at;
  std::chrono::steady_clock::time_point idle_since;
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  PoolCore(sql::OpenSpec spec, PoolOptions options);

  // Waits (in arrival order, at most acquire_timeout) for a connection.
  common::Result<PooledConnection> take();
  // Returns a connection; an open transaction on it is rolled back first.
  void give_back(PooledConnection pooled);

  std::size_t open_connections() const;
  std::int64_t now() const;

 private:
  common::Result<PooledConnection> open_one();
  bool expired(const PooledConnection& pooled, std::chrono::steady_clock::time_point now) const;

  sql::OpenSpec spec_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PooledConnection> idle_;
  std::size_t open_ = 0;
  std::deque<std::uint64_t> waiters_;
  std::uint64_t next_ticket_ = 0;
};

}  // namespace detail

// A connection borrowed from the pool for the duration of one operation.
class Lease {
 public:
  Lease(std::shared_ptr<detail::PoolCore> core, detail::PooledConnection pooled)
      : core_(std::move(core)), pooled_(std::move(pooled)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease() {
    if (core_ && pooled_.conn) core_->give_back(std::move(pooled_));
  }

  sql::Connection& operator*() const { return *pooled_.conn; }
  sql::Connection* operator->() const { return pooled_.conn.get(); }

 private:
  std::shared_ptr<detail::PoolCore> core_;
  detail::PooledConnection pooled_;
};

common::Result<Lease> acquire(const Pool& pool);

}  // namespace quorlan_mcp::db
