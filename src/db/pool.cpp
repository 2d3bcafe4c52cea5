/*
 * Implements the pool's slot accounting and the public open, acquire and connect calls. take gets
 * a slot under the mutex: an idle connection, a new reservation, or a hand-over from hand_on while
 * queued. fill then reuses, replaces or opens the connection outside the lock. give_back and a
 * failed open both route the slot through hand_on, which serves the oldest waiter first. So open_
 * counts idle connections, lent ones and reservations alike.
 */
#include "db/pool.hpp"

#include <algorithm>
#include <string>

#include "db/database_file.hpp"
#include "db/migrate.hpp"
#include "db/pool_core.hpp"
#include "db/secrets.hpp"
#include "db/sqlite_url.hpp"
#include "db/store.hpp"

namespace quorlan_mcp::db {
namespace detail {

using Clock = std::chrono::steady_clock;

PoolCore::PoolCore(sql::OpenSpec spec, PoolOptions options)
    : spec_(std::move(spec)), options_(std::move(options)) {
  // busy_timeout is copied into the spec so that every connection opened from it gets the same
  // SQLite busy timeout. Zero connections is raised to one, so take always has a slot that can
  // come free.
  spec_.busy_timeout_ms = static_cast<int>(options_.busy_timeout.count());
  if (options_.max_connections == 0) options_.max_connections = 1;
}

common::Result<PooledConnection> PoolCore::open_one() {
  auto conn = sql::Connection::open(spec_);
  if (!conn) return std::unexpected(std::move(conn.error()));
  const auto now = Clock::now();
  return PooledConnection{std::move(*conn), now, now};
}

bool PoolCore::expired(const PooledConnection& pooled, Clock::time_point now) const {
  // An in-memory database lives only as long as one of its connections does.
  if (spec_.in_memory) return false;
  // Either limit retires a connection: idle for more than idle_timeout (600 s by default), or
  // opened more than max_lifetime ago (1800 s).
  return now - pooled.idle_since > options_.idle_timeout ||
         now - pooled.opened_at > options_.max_lifetime;
}

common::Result<PooledConnection> PoolCore::take() {
  std::unique_lock lock(mutex_);
  std::optional<PooledConnection> conn;
  // A newcomer takes a free slot only when nobody is queued; otherwise it queues behind the
  // others, keeping arrival order.
  if (waiters_.empty() && (!idle_.empty() || open_ < options_.max_connections)) {
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // reserve the slot; the connection is opened outside the lock
    }
  } else {
    Waiter me;
    waiters_.push_back(&me);
    const auto deadline = Clock::now() + options_.acquire_timeout;
    while (!me.handed) {
      // handed is checked after a timeout, so a hand-over that lands as the deadline passes is
      // still taken. A waiter not yet handed is still in waiters_, because hand_on removes only
      // those it serves, so it is erased here before its frame goes.
      if (me.wake.wait_until(lock, deadline) == std::cv_status::timeout && !me.handed) {
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
        return common::fail("pool timed out while waiting for an open connection");
      }
      // A wake-up with nothing handed over is counted for contention().
      if (!me.handed) ++futile_wakeups_;
    }
    // The slot may come without a connection, as a freed reservation or a dropped connection; fill
    // then opens one.
    conn = std::move(me.conn);
  }
  lock.unlock();
  return fill(std::move(conn));
}

common::Result<PooledConnection> PoolCore::fill(std::optional<PooledConnection> conn) {
  // Example: with the defaults, an idle connection returned 11 minutes ago is past 600 s. It is
  // closed and a new one is opened in the same slot, and open_ does not change.
  if (conn && !expired(*conn, Clock::now())) return std::move(*conn);
  conn.reset();  // closes an expired connection; its slot gets a new one
  auto opened = open_one();
  // A failed open does not keep its slot: hand_on passes it empty to the next waiter, which tries
  // to open in turn, or decrements open_ when nobody waits.
  if (!opened) {
    std::lock_guard lock(mutex_);
    hand_on(std::nullopt);
  }
  return opened;
}

void PoolCore::hand_on(std::optional<PooledConnection> conn) {
  if (!waiters_.empty()) {
    Waiter* head = waiters_.front();
    waiters_.pop_front();
    head->handed = true;
    head->conn = std::move(conn);
    // Under the lock: the waiter cannot return and take its condition with it first.
    head->wake.notify_one();
  } else if (conn) {
    idle_.push_back(std::move(*conn));
  } else {
    --open_;
  }
}

void PoolCore::give_back(PooledConnection pooled) {
  // A transaction left open (an operation failed part-way) is undone here.
  if (pooled.conn->in_transaction() && !pooled.conn->exec("ROLLBACK")) pooled.conn.reset();
  std::optional<PooledConnection> usable;
  if (pooled.conn) {
    pooled.idle_since = Clock::now();
    usable = std::move(pooled);
  }
  std::lock_guard lock(mutex_);
  hand_on(std::move(usable));
}

std::size_t PoolCore::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

PoolCore::Contention PoolCore::contention() const {
  std::lock_guard lock(mutex_);
  return {waiters_.size(), futile_wakeups_};
}

std::int64_t PoolCore::now() const { return options_.clock ? options_.clock() : now_unix(); }

}  // namespace detail

std::size_t Pool::open_connections() const { return core_ ? core_->open_connections() : 0; }

std::int64_t Pool::now() const { return core_ ? core_->now() : now_unix(); }

std::int64_t Source::now() const { return lease_ != nullptr ? lease_->now() : pool_->now(); }

common::Result<Lease> acquire(const Pool& pool) {
  if (!pool.is_open()) return common::fail("the database pool is not open");
  auto pooled = pool.core()->take();
  if (!pooled) return std::unexpected(std::move(pooled.error()));
  return Lease(pool.core(), std::move(*pooled));
}

common::Result<Pool> open_pool(std::string_view url, PoolOptions options) {
  auto spec = parse_sqlite_url(url);
  if (!spec) return std::unexpected(std::move(spec.error()).context("invalid SQLite URL: " + std::string(url)));
  if (spec->in_memory) {
    auto name = random_token();
    if (!name) return std::unexpected(std::move(name.error()).context("opening SQLite pool"));
    // Each in-memory pool gets a random shared-cache name, so its connections see one database
    // while separate pools stay apart.
    spec->filename = "file:qn-memory-" + *name + "?mode=memory&cache=shared";
  }
  // Runs before the first connection so that SQLite opens the owner-only file instead of creating
  // one.
  detail::create_private_file(*spec);
  Pool pool(std::make_shared<detail::PoolCore>(std::move(*spec), std::move(options)));
  // Open one connection now so that an unusable database fails at start.
  auto first = acquire(pool);
  if (!first) return std::unexpected(std::move(first.error()).context("opening SQLite pool"));
  // WAL is set once through the first connection, which goes back to the pool when first is
  // destroyed on return.
  if (auto wal = detail::use_write_ahead_log(**first, pool.core()->spec()); !wal)
    return std::unexpected(std::move(wal.error()).context("opening SQLite pool"));
  return pool;
}

common::Result<Pool> connect(std::string_view url, PoolOptions options) {
  auto pool = open_pool(url, std::move(options));
  if (!pool) return pool;
  if (auto migrated = run_migrations(*pool); !migrated)
    return std::unexpected(std::move(migrated.error()).context("running SQLite migrations"));
  return pool;
}

}  // namespace quorlan_mcp::db
