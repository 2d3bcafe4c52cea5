/*
 * Implements the budget as a shared Core under one mutex, kept alive by the MemoryBudget, every
 * Reservation and every pending timer or cancellation handler. Each Reservation or Waiter names an
 * Owner entry in a map keyed by account, reference-counted so the entry goes with its last user.
 * An ask that fits is taken at once; otherwise it becomes a Waiter in its owner's line, and owners
 * with waiters rotate through a turns list. Every path that gives room back calls grant() under
 * the lock, then resumes the served waiters after unlocking, each posted to its own executor. A
 * timer per waiter and an optional cancellation slot refuse it when its limit passes or its client
 * leaves.
 */
#include "common/memory_budget.hpp"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/deadline_handler.hpp"
#include "common/keyed_hash.hpp"
#include "common/log.hpp"

namespace quorlan_mcp::common {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "quorlan_mcp::budget";
// Nothing came back for this long: a caller that fits may pass the owner first in turn.
constexpr std::chrono::milliseconds kTurnWait{250};

}  // namespace

// An entry of the owners map, erased when refs falls to zero; map nodes keep their address across
// rehashes, so Reservations and Waiters may point at it while they hold a reference.
struct MemoryBudget::Owner {
  struct Waiter;
  using Queue = std::list<std::shared_ptr<Waiter>>;

  std::size_t held = 0;
  std::size_t refs = 0;  // reservations and waiters naming it
  Queue waiting;
  std::list<Owner*>::iterator turn;  // in the turns while it has waiters
  const std::string* key = nullptr;  // its key in the budget's owners
  // The empty key is the shared no-account owner; key is set by Core::owner() before any caller
  // sees the entry.
  bool account() const { return !key->empty(); }
};

// One suspended ask: the timer ends its wait at limit, and position lets pop() erase it from its
// owner's line in constant time.
struct MemoryBudget::Owner::Waiter {
  Waiter(asio::any_io_executor executor, std::size_t size, Clock::time_point now, std::chrono::milliseconds most,
         bool grows_room)
      : timer(std::move(executor)), bytes(size), limit(now + most), grows(grows_room) {}

  asio::steady_timer timer;  // on the caller's executor: its limit
  const std::size_t bytes;
  const Clock::time_point limit;
  const bool grows;  // more for a reservation its owner holds: ahead of the others
  // Resumes the caller, on its executor, with the room or with nothing. Empty once
  // taken; the waiter is in its owner's queue exactly while it is set.
  std::move_only_function<void(std::optional<Reservation>)> resume;
  Owner* owner = nullptr;
  Queue::iterator position;
};

struct MemoryBudget::Core : std::enable_shared_from_this<Core> {
  using Waiter = Owner::Waiter;
  using Resume = std::move_only_function<void(std::optional<Reservation>)>;
  using Granted = std::vector<std::pair<std::shared_ptr<Waiter>, Resume>>;

  explicit Core(std::size_t bytes) : capacity(bytes) {}

  // With capacity 512 MiB, an account may hold 256 MiB and the heap mark lies at 768 MiB.
  std::size_t account_cap() const { return capacity / 2; }
  std::size_t mark() const { return capacity + capacity / 2; }

  // Under the lock, from here on.

  bool fits(const Owner& holder, std::size_t bytes) const {
    // Compared against the free room rather than used + bytes, so a huge ask cannot overflow the
    // sum.
    if (bytes > capacity - used) return false;
    if (holder.account() && holder.held + bytes > account_cap()) return false;
    // The floor passes the heap mark and the turn order, but never the capacity or an account's
    // cap, which are checked above.
    const bool floor = holder.held == 0 && bytes <= kFloorBytes;
    // A heap of 0 means no figure, so it gates nothing; e.g. capacity 512 MiB and heap 700 MiB: a
    // 100 MiB ask waits (800 > 768 MiB), while a 1 MiB ask from an owner holding nothing passes.
    if (heap != 0 && heap + bytes > mark() && !floor) return false;
    // While the line moves, the room coming back goes to the owner first in turn.
    const bool others_first = !turns.empty() && turns.front() != &holder && Clock::now() - last_back < kTurnWait;
    return !others_first || floor;
  }
  // Whether the ask could fit with nothing else held: an account is bounded by half the capacity,
  // the no-account owner by all of it.
  bool ever_fits(std::string_view key, std::size_t bytes) const {
    return bytes <= (key.empty() ? capacity : account_cap());
  }

  // Finds or creates the owner and adds a reference, which the caller must pass on or drop with
  // unref().
  Owner& owner(std::string_view key) {
    auto found = owners.find(key);
    if (found == owners.end()) {
      found = owners.try_emplace(std::string(key)).first;
      found->second.key = &found->first;
    }
    ++found->second.refs;
    return found->second;
  }
  void unref(Owner& holder) {
    // On the last reference the entry is erased and `holder` dangles from then on.
    if (--holder.refs == 0) owners.erase(owners.find(*holder.key));
  }

  void take(Owner& holder, std::size_t bytes) {
    used += bytes;
    holder.held += bytes;
  }
  void untake(Owner& holder, std::size_t bytes) {
    // Giving back nothing must not restart the turn window in last_back.
    if (bytes == 0) return;
    used -= bytes;
    holder.held -= bytes;
    last_back = Clock::now();
  }

  void push(Owner& holder, std::shared_ptr<Waiter> waiter) {
    // An owner joins the back of the turns with its first waiter; turn keeps its place for later
    // splice and erase.
    if (holder.waiting.empty()) holder.turn = turns.insert(turns.end(), &holder);
    waiter->owner = &holder;
    // The waiter's own reference, passed to the reservation when served or dropped in refuse().
    ++holder.refs;
    // Grow asks go to the front of their owner's line, ahead of that owner's fresh asks.
    if (waiter->grows) {
      holder.waiting.push_front(std::move(waiter));
      holder.waiting.front()->position = holder.waiting.begin();
    } else {
      holder.waiting.push_back(std::move(waiter));
      holder.waiting.back()->position = std::prev(holder.waiting.end());
    }
    ++queued;
  }
  void pop(Waiter& waiter) {
    Owner& holder = *waiter.owner;
    holder.waiting.erase(waiter.position);
    // With no waiters left the owner leaves the turns; its turn iterator is stale until push()
    // sets it again.
    if (holder.waiting.empty()) turns.erase(holder.turn);
    --queued;
  }

  // Serves the first waiter of each owner in turn that fits, until none does; a
  // served owner goes to the back of the turns.
  Granted grant() {
    Granted granted;
    // The scan restarts after each serve because splice changed the turns, and ends when a whole
    // pass serves nobody; e.g. owners A then B, both fitting: A is served and, if it still waits,
    // moves behind B, so the next pass tries B first.
    for (bool served = true; served;) {
      served = false;
      for (Owner* holder : turns) {
        // The line is never empty here: an owner is in the turns only while it has waiters. The
        // copy keeps the waiter alive past pop().
        auto first = holder->waiting.front();
        if (!fits(*holder, first->bytes)) continue;
        pop(*first);
        if (!holder->waiting.empty()) turns.splice(turns.end(), turns, holder->turn);
        take(*holder, first->bytes);
        // The waiter's reference to its owner passes to the reservation.
        Resume resume = std::exchange(first->resume, nullptr);
        // Resumption is deferred to hand_over(), so no handler runs with the mutex held.
        granted.emplace_back(std::move(first), std::move(resume));
        served = true;
        break;  // the turns changed
      }
    }
    return granted;
  }

  // Outside the lock.

  void hand_over(Granted granted) {
    for (auto& [waiter, resume] : granted) {
      // The timer belongs to the waiter's executor: stopped there.
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
      // The reservation takes over the owner reference the waiter got in push().
      resume(Reservation(shared_from_this(), waiter->owner, waiter->bytes));
    }
  }

  // After room came back: the waiters that fit now.
  void settle(std::unique_lock<std::mutex>& lock) {
    Granted granted = grant();
    lock.unlock();
    hand_over(std::move(granted));
  }

  // Takes a waiter out unserved, and serves those that fit behind it.
  void refuse(const std::shared_ptr<Waiter>& waiter, std::unique_lock<std::mutex>& lock, bool answer,
              const char* why) {
    // Emptying resume first marks the waiter handled, so a later timer or cancellation returns at
    // once.
    Resume refused = std::exchange(waiter->resume, nullptr);
    const std::size_t bytes = waiter->bytes;
    // Copied now because unref() below may erase the owner together with its key.
    const std::string owner = waiter->owner->account() ? *waiter->owner->key : "(no account)";
    pop(*waiter);
    unref(*waiter->owner);
    // The refused ask may have been what kept others from being served, so grant() runs again.
    Granted granted = grant();
    lock.unlock();
    if (answer) {
      QN_DEBUG(kLogTarget, "payload room refused", {"owner", owner}, {"bytes", std::to_string(bytes)}, {"why", why});
      refused(std::nullopt);
    }
    hand_over(std::move(granted));
  }

  // `answer` false: its loop ended, it is dropped unresumed.
  void on_timer(const std::shared_ptr<Waiter>& waiter, bool answer) {
    std::unique_lock lock(mutex);
    if (!waiter->resume) return;  // served or cancelled already
    if (!answer) return refuse(waiter, lock, false, "its loop ended");
    refuse(waiter, lock, true, "its limit passed");
  }

  void arm(const std::shared_ptr<Waiter>& waiter) {
    // The handler holds the Core, so the state outlives the MemoryBudget while a timer is pending.
    waiter->timer.expires_at(waiter->limit);
    waiter->timer.async_wait(
        DeadlineHandler([self = shared_from_this(), waiter](bool answer) { self->on_timer(waiter, answer); }));
  }

  // A cancelled waiter leaves its line at once and is resumed with nothing.
  void leave(const std::shared_ptr<Waiter>& waiter) {
    // Posted before locking because the timer is touched only on its own executor; if the waiter
    // was served meanwhile, resume is empty and nothing more happens.
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    std::unique_lock lock(mutex);
    if (!waiter->resume) return;
    refuse(waiter, lock, true, "cancelled");
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::size_t used = 0;
  std::size_t heap = 0;  // the allocator's figure, as last seen
  // Waiters in all lines, as reported by waiting().
  std::size_t queued = 0;
  std::unordered_map<std::string, Owner, KeyedHash, std::equal_to<>> owners;  // those named
  std::list<Owner*> turns;  // the owners with waiters, next first
  // Starts at the clock's epoch, so until room first comes back kTurnWait has long passed and no
  // owner goes first.
  Clock::time_point last_back{};  // when room last came back
};

// Takes over the owner reference the caller already holds, from owner() or from a waiter.
MemoryBudget::Reservation::Reservation(std::shared_ptr<Core> core, Owner* owner, std::size_t bytes)
    : core_(std::move(core)), owner_(owner), bytes_(bytes) {}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : core_(std::move(other.core_)),
      owner_(std::exchange(other.owner_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

// Gives back what this held, waking waiters, before taking over the other's room.
MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() { release(); }

void MemoryBudget::Reservation::release() {
  // A default or moved-from reservation holds no owner reference; only the core pointer is
  // dropped.
  if (!core_ || !owner_) {
    core_.reset();
    return;
  }
  // Moved to a local declared before the lock, so the mutex outlives the lock's destructor and the
  // reservation is empty at once.
  auto core = std::move(core_);
  std::unique_lock lock(core->mutex);
  core->untake(*owner_, std::exchange(bytes_, 0));
  core->unref(*std::exchange(owner_, nullptr));
  core->settle(lock);
}

void MemoryBudget::Reservation::shrink_to(std::size_t bytes) {
  // Only ever shrinks; an equal or larger `bytes` changes nothing.
  if (!core_ || !owner_ || bytes >= bytes_) return;
  std::unique_lock lock(core_->mutex);
  core_->untake(*owner_, bytes_ - bytes);
  bytes_ = bytes;
  core_->settle(lock);
}

bool MemoryBudget::Reservation::try_grow(std::size_t bytes) {
  if (!core_ || !owner_) return false;
  // Zero always succeeds, without the lock and without touching the turn window.
  if (bytes == 0) return true;
  std::lock_guard lock(core_->mutex);
  // The owner's own line is not checked, so a holder passes its waiters; the turns and the heap
  // mark still apply through fits().
  if (!core_->fits(*owner_, bytes)) return false;
  core_->take(*owner_, bytes);
  bytes_ += bytes;
  return true;
}

void MemoryBudget::Reservation::absorb(Reservation&& other) {
  if (!other.core_ || !other.owner_) return;
  if (!core_ || !owner_) {
    *this = std::move(other);
    return;
  }
  std::unique_lock lock(core_->mutex);
  if (other.owner_ != owner_) {
    // Written out rather than untake() so last_back does not move: room passes between owners and
    // none comes back to the budget, leaving used unchanged after take().
    core_->used -= other.bytes_;
    other.owner_->held -= other.bytes_;
    core_->take(*owner_, other.bytes_);
  }
  bytes_ += std::exchange(other.bytes_, 0);
  // Drops the other's owner reference, which may erase that owner's entry.
  core_->unref(*std::exchange(other.owner_, nullptr));
  other.core_.reset();
  core_->settle(lock);  // the other owner may hold less now
}

MemoryBudget::MemoryBudget(std::size_t bytes) : core_(std::make_shared<Core>(bytes)) {}
MemoryBudget::~MemoryBudget() = default;

MemoryBudget::Reservation MemoryBudget::hold(std::string_view owner) {
  std::lock_guard lock(core_->mutex);
  // Zero bytes, but with an owner reference, so grow() and try_grow() know whom to count.
  return Reservation(core_, &core_->owner(owner), 0);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::size_t bytes) {
  return try_reserve(std::string_view(), bytes);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::string_view owner, std::size_t bytes) {
  std::lock_guard lock(core_->mutex);
  Owner& holder = core_->owner(owner);
  // A fresh ask never passes its owner's own waiters, even when it fits.
  if (!holder.waiting.empty() || !core_->fits(holder, bytes)) {
    // Drops the reference owner() just added, erasing an entry created only for this check.
    core_->unref(holder);
    return std::nullopt;
  }
  core_->take(holder, bytes);
  return Reservation(core_, &holder, bytes);
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::reserve(std::size_t bytes,
                                                                      std::chrono::milliseconds limit) {
  return reserve(std::string(), bytes, limit);
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::reserve(std::string owner, std::size_t bytes,
                                                                      std::chrono::milliseconds limit) {
  return wait_for_room(std::move(owner), bytes, limit, false);
}

Task<bool> MemoryBudget::grow(Reservation& room, std::size_t bytes, std::chrono::milliseconds limit) {
  // A default or moved-from reservation has no owner to grow for.
  if (!room.core_ || !room.owner_) co_return false;
  if (room.try_grow(bytes)) co_return true;
  {
    // What it holds counts against an account's cap too.
    std::lock_guard lock(core_->mutex);
    // E.g. with a 256 MiB account cap and 200 MiB held, growing by 100 MiB can never fit, so it
    // fails at once instead of waiting out its limit.
    if (!core_->ever_fits(*room.owner_->key, room.bytes_ + bytes)) co_return false;
  }
  // grows skips the fresh try (try_grow just failed) and lets the waiter pass its owner's line.
  auto more = co_await wait_for_room(*room.owner_->key, bytes, limit, true);
  if (!more) co_return false;
  room.absorb(std::move(*more));
  co_return true;
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::wait_for_room(std::string owner, std::size_t bytes,
                                                                            std::chrono::milliseconds limit,
                                                                            bool grows) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->ever_fits(owner, bytes)) co_return std::nullopt;
  }
  if (!grows) {
    if (auto now = try_reserve(owner, bytes)) co_return now;
    // A zero or negative limit means no waiting at all.
    if (limit <= std::chrono::milliseconds::zero()) co_return std::nullopt;
  }
  auto initiation = [](auto handler, std::shared_ptr<Core> core, std::string key, std::size_t size,
                       std::chrono::milliseconds most, bool growing) {
    // Tracked work keeps the caller's io_context from running out of work while the coroutine is
    // suspended.
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto cancel = asio::get_associated_cancellation_slot(handler);
    auto waiter =
        std::make_shared<Core::Waiter>(asio::get_associated_executor(handler), size, Clock::now(), most, growing);
    waiter->resume = [handler = std::move(handler), home = std::move(home)](std::optional<Reservation> room) mutable {
      // Always posted, so the coroutine resumes on its own executor, never on the thread that gave
      // the room back.
      asio::post(home, [handler = std::move(handler), room = std::move(room)]() mutable {
        std::move(handler)(std::move(room));
      });
    };
    std::unique_lock lock(core->mutex);
    Owner& holder = core->owner(key);
    // Room may have come free since the first look; growing room passes its owner's line.
    if ((growing || holder.waiting.empty()) && core->fits(holder, size)) {
      core->take(holder, size);
      auto resume = std::exchange(waiter->resume, nullptr);
      lock.unlock();
      // Resumed after unlocking; the reference owner() just took passes to the reservation.
      resume(Reservation(std::move(core), &holder, size));
      return;
    }
    core->push(holder, waiter);
    core->unref(holder);  // the waiter holds it now
    // Armed under the lock, so on_timer() and leave() wait for the mutex and see the waiter
    // already queued.
    core->arm(waiter);
    if (cancel.is_connected()) {
      cancel.template emplace<std::function<void(asio::cancellation_type_t)>>(
          [core, weak = std::weak_ptr<Core::Waiter>(waiter)](asio::cancellation_type_t) {
            // The slot holds the waiter only weakly; if it was already served or refused, leave()
            // finds resume empty and returns.
            if (auto gone = weak.lock()) core->leave(gone);
          });
    }
  };
  // Suspends the coroutine until the posted resume runs the handler with a reservation or with
  // nothing.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Reservation>)>(
      initiation, asio::use_awaitable, core_, std::move(owner), bytes, limit, grows);
}

void MemoryBudget::observe_heap(std::size_t bytes) {
  std::unique_lock lock(core_->mutex);
  const std::size_t mark = core_->mark();
  const bool was_over = core_->heap > mark, over = bytes > mark;
  // A falling figure counts as room coming back, opening the turn window as untake() does.
  if (bytes < core_->heap) core_->last_back = Clock::now();  // the line moves
  core_->heap = bytes;
  const std::size_t counted = core_->used;
  // Tried on every figure, since a lower heap can let waiters under the mark.
  Core::Granted granted = core_->grant();
  lock.unlock();
  // Logs only when the figure crosses the mark, in either direction.
  if (over != was_over)
    QN_WARN(kLogTarget, over ? "heap past its mark: new payload room waits" : "heap back under its mark",
            {"heap", std::to_string(bytes)}, {"counted", std::to_string(counted)}, {"mark", std::to_string(mark)});
  core_->hand_over(std::move(granted));
}

std::size_t MemoryBudget::heap_mark() const { return core_->mark(); }

std::size_t MemoryBudget::capacity() const { return core_->capacity; }

std::size_t MemoryBudget::free() const {
  std::lock_guard lock(core_->mutex);
  return core_->capacity - core_->used;
}

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(core_->mutex);
  return core_->used;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->queued;
}

std::size_t MemoryBudget::in_use(std::string_view owner) const {
  std::lock_guard lock(core_->mutex);
  // Looked up without creating an entry, so queries never make owners.
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.held;
}

std::size_t MemoryBudget::waiting(std::string_view owner) const {
  std::lock_guard lock(core_->mutex);
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.waiting.size();
}

}  // namespace quorlan_mcp::common
