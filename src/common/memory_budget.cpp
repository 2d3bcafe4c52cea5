#include "common/memory_budget.hpp"

#include <algorithm>
#include <cstdint>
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
#include "common/rate_meter.hpp"

namespace quorlan_mcp::common {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = MemoryBudget::Kind;

constexpr std::string_view kLogTarget = "quorlan_mcp::budget";
// A waiter looks again, for room to reclaim or for its patience, this often.
constexpr std::chrono::milliseconds kTick{250};
// Looking for room to reclaim scans all watched room: at most this often.
constexpr std::chrono::milliseconds kScanGap{20};

std::string owner_name(std::string_view key) { return key.empty() ? "(no account)" : std::string(key); }

// A connection ended for its room, or the heap's turn: written after the lock. A room
// that waits to grow has its wait refused too, so that its holder lets go at once.
struct Reclaim {
  std::function<void()> end;
  std::function<void()> refuse;
  std::string owner;
  std::size_t bytes;
  double rate;
  std::string reason;
};
using Reclaims = std::vector<Reclaim>;

void run(const Reclaims& reclaims) {
  for (const Reclaim& reclaim : reclaims) {
    QN_WARN(kLogTarget, "payload room reclaimed: its connection is closed", {"owner", reclaim.owner},
            {"bytes", std::to_string(reclaim.bytes)},
            {"rate", std::to_string(static_cast<std::uint64_t>(reclaim.rate)) + " B/s"}, {"for", reclaim.reason});
    if (reclaim.end) reclaim.end();
    if (reclaim.refuse) reclaim.refuse();
  }
}

}  // namespace

struct MemoryBudget::Owner {
  struct Waiter;
  using Queue = std::list<std::shared_ptr<Waiter>>;

  std::size_t held = 0;
  std::size_t bodies = 0;       // of `held`: of bodies being read
  std::size_t stuck = 0;        // of `held`: in reservations that wait to grow
  std::size_t body_waiters = 0;  // of `waiting`: bodies
  std::size_t refs = 0;         // reservations and waiters naming it
  Queue waiting;
  std::list<Owner*>::iterator turn;  // in the turns while it has waiters
  const std::string* key = nullptr;  // its key in the budget's owners
  bool anonymous() const { return key->empty(); }
  bool active() const { return held > 0 || !waiting.empty(); }
  bool reading() const { return bodies > 0 || body_waiters > 0; }
};

struct MemoryBudget::Owner::Waiter {
  Waiter(asio::any_io_executor executor, std::size_t size, Kind kind_of_room, Clock::time_point now,
         std::chrono::milliseconds patient, std::chrono::milliseconds most, bool grows_room)
      : timer(std::move(executor)),
        bytes(size),
        kind(kind_of_room),
        since(now),
        patience(patient),
        limit(now + std::max(patient, most)),
        grows(grows_room) {}

  asio::steady_timer timer;  // on the caller's executor: ticks, then its deadline
  const std::size_t bytes;
  const Kind kind;
  const Clock::time_point since;
  const std::chrono::milliseconds patience;  // nothing moving for it this long: refused
  const Clock::time_point limit;             // refused after it in any case
  const bool grows;                          // more for a reservation it holds
  std::shared_ptr<Watch> growing;            // the watch of that reservation, if any
  std::size_t stuck = 0;                     // the room it grows, counted as stuck
  // Resumes the caller, on its executor, with the room or with nothing. Empty once
  // taken; the waiter is in its owner's queue exactly while it is set.
  std::move_only_function<void(std::optional<Reservation>)> resume;
  Owner* owner = nullptr;
  Queue::iterator position;
};

// Room paced by a client, and how fast it moves.
struct MemoryBudget::Watch {
  std::function<void()> reclaim;
  Owner* owner = nullptr;
  std::size_t bytes = 0;   // what its reservation holds
  std::size_t filled = 0;  // of a body: the bytes that came
  Kind kind = Kind::Work;
  bool reclaimed = false;  // asked to let go; its room counts as coming back
  std::weak_ptr<Owner::Waiter> grower;  // its reservation's wait to grow, while it waits
  Clock::time_point since;       // watched from
  Clock::time_point last_moved;  // or `since`
  RateMeter meter;
  std::list<Watch*>::iterator position;  // in the watched room while `listed`
  bool listed = false;

  // Promised bytes of a body that have not come for `stall`.
  bool stalled(Clock::time_point now, const BudgetPace& pace) const {
    return kind == Kind::Body && filled < bytes && now - last_moved >= pace.stall;
  }
};

struct MemoryBudget::Core : std::enable_shared_from_this<Core> {
  using Waiter = Owner::Waiter;
  using Resume = std::move_only_function<void(std::optional<Reservation>)>;
  using Granted = std::vector<std::pair<std::shared_ptr<Waiter>, Resume>>;

  // The room a waiter waits in: the whole budget or the bodies' quarter.
  enum class Pool { Whole, Bodies };

  Core(std::size_t bytes, Pace rates) : capacity(bytes), pace(rates) {}

  std::size_t body_cap() const { return capacity / 4; }
  std::size_t anonymous_cap() const { return capacity / 16; }
  std::size_t mark() const { return capacity - capacity / 8; }

  // Under the lock, from here on.

  bool heap_over() const { return heap != 0 && heap >= mark(); }
  // The budget's free room: what neither the count nor the heap holds.
  std::size_t free_room() const { return capacity - std::min(capacity, std::max(used, heap)); }

  static std::size_t left(std::size_t cap, std::size_t in_use) { return cap > in_use ? cap - in_use : 0; }

  // What is free for `kind` of `holder`: the least of the budget's, the bodies' and,
  // for a caller without an account, the anonymous bodies'; none past the heap's mark.
  std::size_t available(const Owner& holder, Kind kind) const {
    if (heap_over()) return 0;
    std::size_t room = free_room();
    if (kind == Kind::Body) {
      room = std::min(room, left(body_cap(), body_used));
      if (holder.anonymous()) room = std::min(room, left(anonymous_cap(), anonymous_used));
    }
    return room;
  }
  bool fits(const Owner& holder, std::size_t bytes, Kind kind) const { return bytes <= available(holder, kind); }
  bool ever_fits(std::string_view key, std::size_t bytes, Kind kind) const {
    if (kind == Kind::Body) return bytes <= (key.empty() ? anonymous_cap() : body_cap());
    return bytes <= capacity;
  }

  // Whether a waiter fits. A body that grows while every body being read waits to grow
  // may pass the bodies' quarter (not the budget): otherwise they wait on each other.
  bool fits(const Waiter& waiter) const {
    const Owner& holder = *waiter.owner;
    if (fits(holder, waiter.bytes, waiter.kind)) return true;
    if (waiter.kind != Kind::Body || !waiter.grows || heap_over() || stuck_bodies < body_used) return false;
    if (holder.anonymous() && waiter.bytes > left(anonymous_cap(), anonymous_used)) return false;
    return waiter.bytes <= free_room();
  }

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
    if (--holder.refs == 0) owners.erase(owners.find(*holder.key));
  }

  // Changes an owner's room or line, keeping the count of owners the shares divide by.
  template <class Change>
  void change(Owner& holder, Change what) {
    const bool active = holder.active(), reading = holder.reading();
    what();
    if (active != holder.active()) holder.active() ? ++active_owners : --active_owners;
    if (reading != holder.reading()) holder.reading() ? ++reading_owners : --reading_owners;
  }

  void take(Owner& holder, std::size_t bytes, Kind kind) {
    change(holder, [&] {
      used += bytes;
      holder.held += bytes;
      if (kind != Kind::Body) return;
      holder.bodies += bytes;
      body_used += bytes;
      if (holder.anonymous()) anonymous_used += bytes;
    });
  }
  void untake(Owner& holder, std::size_t bytes, Kind kind) {
    if (bytes > 0) last_back = Clock::now();
    change(holder, [&] {
      used -= bytes;
      holder.held -= bytes;
      if (kind != Kind::Body) return;
      holder.bodies -= bytes;
      body_used -= bytes;
      if (holder.anonymous()) anonymous_used -= bytes;
    });
  }

  void set_bytes(Watch* watch, std::size_t bytes) {
    if (!watch) return;
    if (watch->reclaimed && bytes < watch->bytes) {
      const std::size_t back = watch->bytes - bytes;
      reclaiming -= std::min(reclaiming, back);
      if (watch->kind == Kind::Body) reclaiming_bodies -= std::min(reclaiming_bodies, back);
    }
    watch->bytes = bytes;
  }
  void unwatch(Watch* watch) {
    if (!watch || !watch->listed) return;
    set_bytes(watch, 0);
    watched.erase(watch->position);
    watch->listed = false;
  }

  void push(Owner& holder, std::shared_ptr<Waiter> waiter) {
    change(holder, [&] {
      if (holder.waiting.empty()) holder.turn = turns.insert(turns.end(), &holder);
      if (waiter->kind == Kind::Body) ++holder.body_waiters;
      waiter->owner = &holder;
      ++holder.refs;
      if (waiter->grows) {
        holder.waiting.push_front(std::move(waiter));
        holder.waiting.front()->position = holder.waiting.begin();
      } else {
        holder.waiting.push_back(std::move(waiter));
        holder.waiting.back()->position = std::prev(holder.waiting.end());
      }
    });
    ++queued;
  }

  // Takes a waiter out of its owner's queue, the owner out of the turns when it was
  // the last, and its grown room out of the stuck room.
  void pop(Waiter& waiter) {
    Owner& holder = *waiter.owner;
    change(holder, [&] {
      holder.waiting.erase(waiter.position);
      if (waiter.kind == Kind::Body) --holder.body_waiters;
      if (holder.waiting.empty()) turns.erase(holder.turn);
    });
    --queued;
    if (waiter.growing) waiter.growing->grower.reset();
    const std::size_t stuck = std::exchange(waiter.stuck, 0);
    holder.stuck -= stuck;
    if (waiter.kind == Kind::Body) stuck_bodies -= stuck;
  }

  // Serves the first waiter of each owner in turn with the room it fits in, until
  // none fits; a served owner goes to the back of the turns.
  Granted grant() {
    Granted granted;
    for (bool served = true; served;) {
      served = false;
      for (Owner* holder : turns) {
        Waiter& waiter = *holder->waiting.front();
        if (!fits(waiter)) continue;
        auto keep = holder->waiting.front();
        pop(waiter);
        if (!holder->waiting.empty()) turns.splice(turns.end(), turns, holder->turn);
        take(*holder, waiter.bytes, waiter.kind);
        // The waiter's reference to its owner passes to the reservation.
        granted.emplace_back(std::move(keep), std::exchange(waiter.resume, nullptr));
        served = true;
        break;  // the turns changed
      }
    }
    return granted;
  }

  // -- Fair shares --

  std::size_t share(Pool pool) const {
    return pool == Pool::Whole ? capacity / std::max<std::size_t>(1, active_owners)
                               : body_cap() / std::max<std::size_t>(1, reading_owners);
  }
  static std::size_t held_in(const Owner& holder, Pool pool) {
    return pool == Pool::Whole ? holder.held : holder.bodies;
  }
  // The pool that keeps a waiter out, if reclaiming may help it (past the heap's
  // mark the heap guard reclaims; the anonymous bodies' cap has one owner).
  std::optional<Pool> blocking(const Waiter& waiter) const {
    if (heap_over()) return std::nullopt;
    if (waiter.bytes > free_room()) return Pool::Whole;
    if (waiter.kind == Kind::Body && waiter.bytes > left(body_cap(), body_used)) return Pool::Bodies;
    return std::nullopt;
  }

  // Room that may be reclaimed now: watched long enough to judge, and either moving
  // under the floor or a body whose promised bytes stopped coming.
  struct Candidate {
    Watch* watch;
    bool stalled;
    double rate;
  };
  std::optional<Candidate> judge(Watch& watch, Clock::time_point now) {
    if (watch.reclaimed || watch.bytes == 0 || now - watch.since < pace.stall) return std::nullopt;
    const double rate = watch.meter.rate(now, pace.window, watch.since);
    // Room that waits to grow takes in nothing meanwhile.
    const bool stalled = !watch.grower.expired() || watch.stalled(now, pace);
    if (!stalled && rate >= static_cast<double>(pace.floor)) return std::nullopt;
    return Candidate{&watch, stalled, rate};
  }
  static bool slower(const Candidate& a, const Candidate& b) {
    if (a.stalled != b.stalled) return a.stalled;
    if (a.rate != b.rate) return a.rate < b.rate;
    return a.watch->bytes > b.watch->bytes;
  }

  void mark_reclaimed(const Candidate& candidate, std::string reason, Reclaims& out) {
    Watch& watch = *candidate.watch;
    watch.reclaimed = true;
    reclaiming += watch.bytes;
    if (watch.kind == Kind::Body) reclaiming_bodies += watch.bytes;
    std::function<void()> refuse;
    if (auto waiter = watch.grower.lock(); waiter && waiter->resume) {
      std::shared_ptr<Resume> refused = std::make_shared<Resume>(std::exchange(waiter->resume, nullptr));
      pop(*waiter);
      unref(*waiter->owner);
      refuse = [waiter, refused] {
        asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
        (*refused)(std::nullopt);
      };
    }
    out.push_back(Reclaim{watch.reclaim, std::move(refuse), owner_name(*watch.owner->key), watch.bytes, candidate.rate,
                          std::move(reason)});
  }

  // One pool's reclaimable room, by owner, each owner's slowest first, with what is
  // already on its way back from each.
  struct Plan {
    struct Holder {
      std::vector<Candidate> room;  // slowest last
      std::size_t planned = 0;
    };
    std::unordered_map<Owner*, Holder> holders;
  };
  Plan plan(Pool pool, Clock::time_point now) {
    Plan out;
    for (Watch* watch : watched) {
      if (pool == Pool::Bodies && watch->kind != Kind::Body) continue;
      if (watch->reclaimed) {
        out.holders[watch->owner].planned += watch->bytes;
        continue;
      }
      if (auto candidate = judge(*watch, now)) out.holders[watch->owner].room.push_back(*candidate);
    }
    for (auto& [holder, entry] : out.holders)
      std::sort(entry.room.begin(), entry.room.end(), [](const auto& a, const auto& b) { return slower(b, a); });
    return out;
  }

  // For the first waiter of each owner in turn that does not fit and whose owner holds
  // less than its share: room of the owners above their share, the one furthest above
  // first, until what comes back covers it.
  Reclaims reclaim_for_waiters(Clock::time_point now) {
    if (turns.empty() || now - last_scan < kScanGap) return {};
    last_scan = now;
    std::optional<Plan> plans[2];
    Reclaims out;
    for (Owner* holder : turns) {
      const Waiter& waiter = *holder->waiting.front();
      if (fits(waiter)) continue;
      const auto pool = blocking(waiter);
      if (!pool) continue;
      const std::size_t fair = share(*pool);
      if (held_in(*holder, *pool) >= fair) continue;  // waits in its own line
      const std::size_t free_now = *pool == Pool::Whole ? free_room() : left(body_cap(), body_used);
      const std::size_t coming = *pool == Pool::Whole ? reclaiming : reclaiming_bodies;
      if (free_now + coming >= waiter.bytes) continue;
      std::size_t missing = waiter.bytes - free_now - coming;
      auto& plan_of = plans[*pool == Pool::Whole ? 0 : 1];
      if (!plan_of) plan_of = plan(*pool, now);
      while (missing > 0) {
        Plan::Holder* furthest = nullptr;
        std::size_t most = 0;
        for (auto& [other, entry] : plan_of->holders) {
          const std::size_t kept = held_in(*other, *pool) - std::min(held_in(*other, *pool), entry.planned);
          if (entry.room.empty() || kept <= fair || kept - fair <= most) continue;
          most = kept - fair;
          furthest = &entry;
        }
        if (!furthest) break;
        const Candidate candidate = furthest->room.back();
        furthest->room.pop_back();
        furthest->planned += candidate.watch->bytes;
        missing -= std::min(missing, candidate.watch->bytes);
        mark_reclaimed(candidate, owner_name(*holder->key), out);
      }
    }
    return out;
  }

  // -- The heap --

  // Past the mark: the heaviest, slowest room goes until the heap would be back under
  // it, counting what is on its way back already.
  Reclaims reclaim_for_heap(Clock::time_point now) {
    if (!heap_over()) return {};
    const std::size_t over = heap - mark() + 1;
    if (reclaiming >= over) return {};
    std::size_t missing = over - reclaiming;
    std::vector<Candidate> candidates;
    for (Watch* watch : watched)
      if (auto candidate = judge(*watch, now)) candidates.push_back(*candidate);
    // The most bytes for how little they move first.
    auto weight = [](const Candidate& c) { return static_cast<double>(c.watch->bytes) / std::max(c.rate, 1.0); };
    std::sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) { return weight(a) > weight(b); });
    Reclaims out;
    for (const Candidate& candidate : candidates) {
      if (missing == 0) break;
      missing -= std::min(missing, candidate.watch->bytes);
      mark_reclaimed(candidate, "the heap", out);
    }
    return out;
  }

  // Whether its own owner's room at work (held, not waiting to grow) may still make
  // room for a waiter.
  bool own_room_covers(const Waiter& waiter) const {
    const Owner& holder = *waiter.owner;
    return available(holder, waiter.kind) + (holder.held - holder.stuck) >= waiter.bytes;
  }

  // Outside the lock.

  void hand_over(Granted granted) {
    for (auto& [waiter, resume] : granted) {
      // The timer belongs to the waiter's executor: stopped there.
      asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
      resume(Reservation(shared_from_this(), waiter->owner, waiter->bytes, waiter->kind));
    }
  }

  // After room came back: the waiters that fit now.
  void settle(std::unique_lock<std::mutex>& lock) {
    Granted granted = grant();
    lock.unlock();
    hand_over(std::move(granted));
  }

  // A waiter's timer: a tick looks for room to reclaim; past its patience it is
  // refused when nothing came back for it and its own owner's room cannot make room
  // (then past its limit); `answer` false: its loop ended, it is dropped unresumed.
  void on_timer(const std::shared_ptr<Waiter>& waiter, bool answer) {
    std::unique_lock lock(mutex);
    if (!waiter->resume) return;  // served already
    const auto now = Clock::now();
    const bool still = now - std::max(waiter->since, last_back) >= waiter->patience;
    const bool over = !answer || now >= waiter->limit || (still && reclaiming == 0 && !own_room_covers(*waiter));
    if (over) {
      Resume refused = std::exchange(waiter->resume, nullptr);
      pop(*waiter);
      unref(*waiter->owner);
      Granted granted = grant();  // those behind it may fit
      lock.unlock();
      if (answer) refused(std::nullopt);
      hand_over(std::move(granted));
      return;
    }
    Reclaims reclaims = reclaim_for_waiters(now);
    arm(waiter, now);
    Granted granted = grant();
    lock.unlock();
    hand_over(std::move(granted));
    run(reclaims);
  }

  // The next look: a tick, its patience's end, or its limit, whichever comes first.
  void arm(const std::shared_ptr<Waiter>& waiter, Clock::time_point now) {
    auto next = std::min(now + kTick, waiter->limit);
    const auto patience_ends = std::max(waiter->since, last_back) + waiter->patience;
    if (patience_ends > now) next = std::min(next, patience_ends);
    waiter->timer.expires_at(next);
    waiter->timer.async_wait(
        DeadlineHandler([self = shared_from_this(), waiter](bool answer) { self->on_timer(waiter, answer); }));
  }

  // A cancelled waiter leaves the queue at once and is resumed with nothing.
  void leave(const std::shared_ptr<Waiter>& waiter) {
    asio::post(waiter->timer.get_executor(), [waiter] { waiter->timer.cancel(); });
    Resume refused;
    Granted granted;
    {
      std::lock_guard lock(mutex);
      if (!waiter->resume) return;
      refused = std::exchange(waiter->resume, nullptr);
      pop(*waiter);
      unref(*waiter->owner);
      granted = grant();
    }
    refused(std::nullopt);
    hand_over(std::move(granted));
  }

  const std::size_t capacity;
  const Pace pace;
  mutable std::mutex mutex;
  std::size_t used = 0;
  std::size_t body_used = 0;          // of `used`: bodies being read
  std::size_t anonymous_used = 0;     // of `body_used`: of callers without an account
  std::size_t stuck_bodies = 0;       // of `body_used`: in bodies that wait to grow
  std::size_t reclaiming = 0;         // of `used`: asked to let go, not back yet
  std::size_t reclaiming_bodies = 0;  // of `reclaiming`: bodies
  std::size_t heap = 0;               // what the allocator holds, as last seen
  std::size_t queued = 0;
  std::size_t active_owners = 0;   // holding room or waiting for it
  std::size_t reading_owners = 0;  // holding room for bodies or waiting for it
  std::unordered_map<std::string, Owner, KeyedHash, std::equal_to<>> owners;  // those named
  std::list<Owner*> turns;    // the owners with waiters, next first
  std::list<Watch*> watched;  // client-paced room
  Clock::time_point last_scan{};
  Clock::time_point last_back{};  // when room last came back
};

MemoryBudget::Reservation::Reservation(std::shared_ptr<Core> core, Owner* owner, std::size_t bytes, Kind kind)
    : core_(std::move(core)), owner_(owner), bytes_(bytes), kind_(kind) {}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : core_(std::move(other.core_)),
      owner_(std::exchange(other.owner_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      kind_(other.kind_),
      watch_(std::move(other.watch_)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    kind_ = other.kind_;
    watch_ = std::move(other.watch_);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() { release(); }

void MemoryBudget::Reservation::release() {
  if (!core_ || !owner_) {
    core_.reset();
    return;
  }
  std::unique_lock lock(core_->mutex);
  core_->unwatch(watch_.get());
  core_->untake(*owner_, std::exchange(bytes_, 0), kind_);
  core_->unref(*std::exchange(owner_, nullptr));
  watch_.reset();
  auto core = std::move(core_);
  core->settle(lock);
}

void MemoryBudget::Reservation::shrink_to(std::size_t bytes) {
  if (!core_ || !owner_ || bytes >= bytes_) return;
  std::unique_lock lock(core_->mutex);
  core_->untake(*owner_, bytes_ - bytes, kind_);
  bytes_ = bytes;
  core_->set_bytes(watch_.get(), bytes);
  if (watch_) watch_->filled = std::min(watch_->filled, bytes);
  core_->settle(lock);
}

bool MemoryBudget::Reservation::try_grow(std::size_t bytes) {
  if (!core_ || !owner_) return false;
  if (bytes == 0) return true;
  std::lock_guard lock(core_->mutex);
  if (!core_->fits(*owner_, bytes, kind_)) return false;
  core_->take(*owner_, bytes, kind_);
  bytes_ += bytes;
  core_->set_bytes(watch_.get(), bytes_);
  return true;
}

void MemoryBudget::Reservation::absorb(Reservation&& other) {
  if (!other.core_ || !other.owner_) return;
  if (!core_ || !owner_) {
    *this = std::move(other);
    return;
  }
  std::unique_lock lock(core_->mutex);
  if (other.owner_ != owner_ || other.kind_ != kind_) {
    core_->untake(*other.owner_, other.bytes_, other.kind_);
    core_->take(*owner_, other.bytes_, kind_);
  }
  core_->unwatch(other.watch_.get());
  bytes_ += std::exchange(other.bytes_, 0);
  core_->set_bytes(watch_.get(), bytes_);
  core_->unref(*std::exchange(other.owner_, nullptr));
  other.watch_.reset();
  other.core_.reset();
  core_->settle(lock);  // the turns may have changed
}

void MemoryBudget::Reservation::body_read() {
  if (!core_ || !owner_ || kind_ != Kind::Body) return;
  std::unique_lock lock(core_->mutex);
  core_->untake(*owner_, bytes_, Kind::Body);
  core_->take(*owner_, bytes_, Kind::Work);
  kind_ = Kind::Work;
  // Its request is at work now, no longer paced by its client.
  core_->unwatch(watch_.get());
  watch_.reset();
  core_->settle(lock);
}

void MemoryBudget::Reservation::watch(std::function<void()> reclaim) {
  if (!core_ || !owner_) return;
  std::lock_guard lock(core_->mutex);
  if (!watch_) {
    watch_ = std::make_shared<Watch>();
    const auto now = Clock::now();
    watch_->since = watch_->last_moved = now;
    watch_->meter.restart(now);
    watch_->position = core_->watched.insert(core_->watched.end(), watch_.get());
    watch_->listed = true;
  }
  watch_->reclaim = std::move(reclaim);
  watch_->owner = owner_;
  watch_->bytes = bytes_;
  watch_->kind = kind_;
}

void MemoryBudget::Reservation::moved(std::size_t bytes) {
  if (!watch_ || bytes == 0) return;
  std::lock_guard lock(core_->mutex);
  const auto now = Clock::now();
  watch_->meter.add(now, core_->pace.window, bytes);
  watch_->last_moved = now;
  watch_->filled += bytes;
}

MemoryBudget::MemoryBudget(std::size_t bytes, Pace pace) : core_(std::make_shared<Core>(bytes, pace)) {}
MemoryBudget::~MemoryBudget() = default;

MemoryBudget::Reservation MemoryBudget::hold(std::string_view owner, Kind kind) {
  std::lock_guard lock(core_->mutex);
  return Reservation(core_, &core_->owner(owner), 0, kind);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::size_t bytes, Kind kind) {
  return try_reserve(std::string_view(), bytes, kind);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::string_view owner, std::size_t bytes,
                                                                   Kind kind) {
  std::lock_guard lock(core_->mutex);
  Owner& holder = core_->owner(owner);
  if (!holder.waiting.empty() || !core_->fits(holder, bytes, kind)) {
    core_->unref(holder);
    return std::nullopt;
  }
  core_->take(holder, bytes, kind);
  return Reservation(core_, &holder, bytes, kind);
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::reserve(std::size_t bytes, Kind kind,
                                                                      std::chrono::milliseconds patience) {
  return reserve(std::string(), bytes, kind, patience, kDefaultLimit);
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::reserve(std::string owner, std::size_t bytes, Kind kind,
                                                                      std::chrono::milliseconds patience,
                                                                      std::chrono::milliseconds limit) {
  return wait_for_room(std::move(owner), bytes, kind, patience, limit, nullptr);
}

Task<bool> MemoryBudget::grow(Reservation& room, std::size_t bytes, std::chrono::milliseconds patience,
                              std::chrono::milliseconds limit) {
  if (!room.core_ || !room.owner_) co_return false;
  if (room.try_grow(bytes)) co_return true;
  auto more = co_await wait_for_room(*room.owner_->key, bytes, room.kind_, patience, limit, &room);
  if (!more) co_return false;
  room.absorb(std::move(*more));
  co_return true;
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::wait_for_room(std::string owner, std::size_t bytes,
                                                                            Kind kind,
                                                                            std::chrono::milliseconds patience,
                                                                            std::chrono::milliseconds limit,
                                                                            Reservation* growing) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->ever_fits(owner, bytes, kind)) co_return std::nullopt;
  }
  if (!growing) {
    if (auto now = try_reserve(owner, bytes, kind)) co_return now;
    if (patience <= std::chrono::milliseconds::zero()) co_return std::nullopt;
  }
  auto initiation = [](auto handler, std::shared_ptr<Core> core, std::string key, std::size_t size, Kind room_kind,
                       std::chrono::milliseconds wait, std::chrono::milliseconds most, Reservation* grown) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto cancel = asio::get_associated_cancellation_slot(handler);
    const auto now = Clock::now();
    auto waiter = std::make_shared<Core::Waiter>(asio::get_associated_executor(handler), size, room_kind, now, wait,
                                                 most, grown != nullptr);
    waiter->resume = [handler = std::move(handler), home = std::move(home)](std::optional<Reservation> room) mutable {
      asio::post(home, [handler = std::move(handler), room = std::move(room)]() mutable {
        std::move(handler)(std::move(room));
      });
    };
    std::unique_lock lock(core->mutex);
    Owner& holder = core->owner(key);
    // Room may have come free since the first look; a growing room passes its owner's
    // new callers.
    if ((grown || holder.waiting.empty()) && core->fits(holder, size, room_kind)) {
      core->take(holder, size, room_kind);
      auto resume = std::exchange(waiter->resume, nullptr);
      lock.unlock();
      resume(Reservation(std::move(core), &holder, size, room_kind));
      return;
    }
    core->push(holder, waiter);
    core->unref(holder);  // the waiter holds it now
    if (grown) {
      waiter->growing = grown->watch_;
      if (waiter->growing) waiter->growing->grower = waiter;
      waiter->stuck = grown->bytes_;
      holder.stuck += waiter->stuck;
      if (room_kind == Kind::Body) core->stuck_bodies += waiter->stuck;
    }
    auto reclaims = core->reclaim_for_waiters(now);
    core->arm(waiter, now);
    if (cancel.is_connected()) {
      cancel.template emplace<std::function<void(asio::cancellation_type_t)>>(
          [core, weak = std::weak_ptr<Core::Waiter>(waiter)](asio::cancellation_type_t) {
            if (auto gone = weak.lock()) core->leave(gone);
          });
    }
    auto granted = core->grant();  // every body may wait to grow now
    lock.unlock();
    core->hand_over(std::move(granted));
    run(reclaims);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Reservation>)>(
      initiation, asio::use_awaitable, core_, std::move(owner), bytes, kind, patience, limit, growing);
}

void MemoryBudget::observe_heap(std::size_t bytes) {
  std::unique_lock lock(core_->mutex);
  const bool was_over = core_->heap_over();
  const std::size_t before = core_->heap;
  core_->heap = bytes;
  const bool over = core_->heap_over();
  if (bytes < before) core_->last_back = Clock::now();
  Reclaims reclaims = core_->reclaim_for_heap(Clock::now());
  const std::size_t counted = core_->used, mark = core_->mark();
  Core::Granted granted = core_->grant();
  lock.unlock();
  if (over != was_over)
    QN_WARN(kLogTarget, over ? "heap past its mark: no payload room is handed out" : "heap back under its mark",
            {"heap", std::to_string(bytes)}, {"counted", std::to_string(counted)}, {"mark", std::to_string(mark)});
  core_->hand_over(std::move(granted));
  run(reclaims);
}

std::size_t MemoryBudget::heap_mark() const { return core_->mark(); }

std::size_t MemoryBudget::capacity() const { return core_->capacity; }

std::size_t MemoryBudget::free() const {
  std::lock_guard lock(core_->mutex);
  return core_->heap_over() ? 0 : core_->free_room();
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
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.held;
}

std::size_t MemoryBudget::waiting(std::string_view owner) const {
  std::lock_guard lock(core_->mutex);
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.waiting.size();
}

}  // namespace quorlan_mcp::common
