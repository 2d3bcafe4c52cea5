#pragma once
// The pool's insides: idle connections, the slots they occupy and the queue of
// callers waiting for one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/pool.hpp"
#include "db/sqlite.hpp"

namespace quorlan_mcp::db::detail {

struct PooledConnection {
  std::unique_ptr<sql::Connection> conn;
  std::chrono::steady_clock::time_point opened_at;
  std::chrono::steady_clock::time_point idle_since;
};

// At most max_connections slots; a slot holds an open connection (idle or lent) or
// is reserved while one is being opened. A caller that finds no free slot queues;
// every slot that comes free is handed to the head of the queue and wakes that
// caller alone, so callers are served in arrival order and none wakes for nothing.
class PoolCore {
 public:
  PoolCore(sql::OpenSpec spec, PoolOptions options);

  // Waits (in arrival order, at most acquire_timeout) for a connection.
  common::Result<PooledConnection> take();
  // Returns a connection; an open transaction on it is rolled back first.
  void give_back(PooledConnection pooled);

  std::size_t open_connections() const;
  std::int64_t now() const;
  const sql::OpenSpec& spec() const { return spec_; }

  struct Contention {
    std::size_t waiting = 0;             // callers queued now
    std::uint64_t futile_wakeups = 0;    // times a queued caller woke with nothing handed to it
  };
  Contention contention() const;

 private:
  // A queued caller; lives on its own stack while queued.
  struct Waiter {
    std::condition_variable wake;
    bool handed = false;                   // a slot was handed over
    std::optional<PooledConnection> conn;  // the slot's idle connection, if it had one
  };

  // With the lock held: a freed slot (with its connection, if still usable) goes to
  // the head of the queue, else back to the pool.
  void hand_on(std::optional<PooledConnection> conn);
  // Outside the lock: the connection of a slot just obtained, reused when still
  // fresh, otherwise a new one opened in that slot.
  common::Result<PooledConnection> fill(std::optional<PooledConnection> conn);
  common::Result<PooledConnection> open_one();
  bool expired(const PooledConnection& pooled, std::chrono::steady_clock::time_point now) const;

  sql::OpenSpec spec_;
  PoolOptions options_;
  mutable std::mutex mutex_;
  std::vector<PooledConnection> idle_;
  std::size_t open_ = 0;  // slots in use: open connections plus reservations
  std::deque<Waiter*> waiters_;
  std::uint64_t futile_wakeups_ = 0;
};

}  // namespace quorlan_mcp::db::detail

namespace quorlan_mcp::db {

// A connection borrowed from the pool until the lease ends. Store operations given
// the lease run on its connection: several reads on one connection, or several
// statements inside one transaction (sql::Transaction).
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
  // The store's clock, as Pool::now.
  std::int64_t now() const { return core_->now(); }

 private:
  std::shared_ptr<detail::PoolCore> core_;
  detail::PooledConnection pooled_;
};

common::Result<Lease> acquire(const Pool& pool);

}  // namespace quorlan_mcp::db
