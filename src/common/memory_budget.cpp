#include "common/memory_budget.hpp"

#include <algorithm>
#include <functional>
#include <limits>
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

namespace quorlan_mcp::common {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Kind = MemoryBudget::Kind;

// A waiter looks for room to reclaim this often while it waits.
constexpr std::chrono::milliseconds kTick{250};
// Reclaiming scans all watched room: at most this often.
constexpr std::chrono::milliseconds kScanGap{100};

}  // namespace

struct MemoryBudget::Owner {
  struct Waiter;
  using Queue = std::list<std::shared_ptr<Waiter>>;

  std::size_t held = 0;
  std::size_t bodies = 0;  // of `held`: of bodies being read
  std::size_t stuck = 0;   // of `held`: in reservations that wait to grow
  std::size_t refs = 0;   // reservations and waiters naming it
  Queue waiting;
  std::list<Owner*>::iterator turn;  // in the turns while it has waiters
  const std::string* key = nullptr;  // its key in the budget's owners
  bool anonymous() const { return key->empty(); }
};

struct MemoryBudget::Owner::Waiter {
  Waiter(asio::any_io_executor executor, std::size_t size, Kind kind_of_room, Clock::time_point patient_until,
         Clock::time_point limit_at, bool grows_room, std::shared_ptr<Watch> growing_room)
      : timer(std::move(executor)),
        bytes(size),
        kind(kind_of_room),
        patience(patient_until),
        limit(limit_at),
        grows(grows_room),
        growing(std::move(growing_room)) {}

  asio::steady_timer timer;  // on the caller's executor: ticks, then its deadline
  const std::size_t bytes;
  const Kind kind;
  const Clock::time_point patience;  // refused after it while others hold the room
  const Clock::time_point limit;     // refused after it in any case
  const bool grows;                      // more for a reservation it holds
  const std::shared_ptr<Watch> growing;  // the watch of that reservation, if any
  std::size_t stuck = 0;             // the room it grows, counted in its owner's `stuck`
  // Resumes the caller, on its executor, with the room or with nothing. Empty once
  // taken; the waiter is in its owner's queue exactly while it is set.
  std::move_only_function<void(std::optional<Reservation>)> resume;
  Owner* owner = nullptr;
  Queue::iterator position;
};

// Room paced by a client, and how fast it moves.
struct MemoryBudget::Watch {
  std::function<void()> reclaim;
  std::size_t bytes = 0;  // what its reservation holds
  Kind kind = Kind::Work;
  bool anonymous = false;
  bool waiting = false;    // its reservation waits to grow: not reclaimed meanwhile
  bool reclaimed = false;  // asked to let go; its room counts as coming back
  Clock::time_point since;         // measured from
  Clock::time_point window_start;  // of `moved_now`
  std::size_t moved_now = 0;
  std::size_t moved_before = 0;  // in the window before
  std::list<Watch*>::iterator position;  // in the watched room while `listed`
  bool listed = false;

  void restart(Clock::time_point now) {
    since = window_start = now;
    moved_now = moved_before = 0;
  }
  void roll(Clock::time_point now, Clock::duration window) {
    const auto age = now - window_start;
    if (age < window) return;
    moved_before = age < 2 * window ? moved_now : 0;
    moved_now = 0;
    window_start = now;
  }
  // Seconds it would take to move what it holds at its recent rate.
  double stall(Clock::time_point now, Clock::duration window) {
    roll(now, window);
    const double span = std::chrono::duration<double>(now - window_start + window).count();
    const double rate = static_cast<double>(moved_before + moved_now) / span;
    return rate <= 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(bytes) / rate;
  }
};

struct MemoryBudget::Core : std::enable_shared_from_this<Core> {
  using Waiter = Owner::Waiter;
  using Resume = std::move_only_function<void(std::optional<Reservation>)>;
  using Granted = std::vector<std::pair<std::shared_ptr<Waiter>, Resume>>;
  using Reclaims = std::vector<std::function<void()>>;

  Core(std::size_t bytes, Pace rates) : capacity(bytes), pace(rates) {}

  std::size_t body_cap() const { return capacity / 4; }
  std::size_t anonymous_cap() const { return capacity / 16; }

  // Under the lock, from here on.

  // What is free for `kind` of `holder`: the least of the budget's, the bodies' and,
  // for a caller without an account, the anonymous bodies'.
  std::size_t available(const Owner& holder, Kind kind) const {
    // A body that passed the bodies' share leaves none of it.
    auto left = [](std::size_t cap, std::size_t in_use) { return cap > in_use ? cap - in_use : 0; };
    std::size_t room = capacity - used;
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

  void take(Owner& holder, std::size_t bytes, Kind kind) {
    used += bytes;
    holder.held += bytes;
    if (kind != Kind::Body) return;
    holder.bodies += bytes;
    body_used += bytes;
    if (holder.anonymous()) anonymous_used += bytes;
  }
  void untake(Owner& holder, std::size_t bytes, Kind kind) {
    used -= bytes;
    holder.held -= bytes;
    if (kind != Kind::Body) return;
    holder.bodies -= bytes;
    body_used -= bytes;
    if (holder.anonymous()) anonymous_used -= bytes;
  }

  void set_bytes(Watch* watch, std::size_t bytes) {
    if (!watch) return;
    if (watch->reclaimed) reclaiming -= std::min(reclaiming, watch->bytes - std::min(watch->bytes, bytes));
    watch->bytes = bytes;
  }
  void unwatch(Watch* watch) {
    if (!watch || !watch->listed) return;
    set_bytes(watch, 0);
    watched.erase(watch->position);
    watch->listed = false;
  }

  void push(Owner& holder, std::shared_ptr<Waiter> waiter) {
    if (holder.waiting.empty()) holder.turn = turns.insert(turns.end(), &holder);
    waiter->owner = &holder;
    ++holder.refs;
    if (waiter->grows) {
      holder.waiting.push_front(std::move(waiter));
      holder.waiting.front()->position = holder.waiting.begin();
    } else {
      holder.waiting.push_back(std::move(waiter));
      holder.waiting.back()->position = std::prev(holder.waiting.end());
    }
    ++queued;
  }

  // Takes a waiter out of its owner's queue, the owner out of the turns when it was
  // the last, and its grown room out of the owner's stuck room.
  void pop(Waiter& waiter) {
    Owner& holder = *waiter.owner;
    holder.waiting.erase(waiter.position);
    --queued;
    if (holder.waiting.empty()) turns.erase(holder.turn);
    holder.stuck -= std::exchange(waiter.stuck, 0);
    if (waiter.growing) {
      waiter.growing->waiting = false;
      waiter.growing->restart(Clock::now());
    }
  }

  // Whether a waiter fits. A body of an owner that holds half of the bodies' share or
  // more, all in bodies waiting to grow, may pass the share (not the budget): otherwise
  // they would wait for each other.
  bool fits(const Waiter& waiter) const {
    const Owner& holder = *waiter.owner;
    if (fits(holder, waiter.bytes, waiter.kind)) return true;
    return waiter.kind == Kind::Body && waiter.grows && holder.stuck >= holder.bodies &&
           2 * holder.bodies >= body_cap() && waiter.bytes <= capacity - used;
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

  // Room of the first waiter in turn that does not fit: asks the watched room that
  // holds the most for how little it moves to let go, the worst first, until what
  // comes back covers it. Returns the reclaims to run outside the lock.
  Reclaims reclaim(Clock::time_point now) {
    if (turns.empty() || now - last_scan < std::min<Clock::duration>(kScanGap, pace.window / 4)) return {};
    last_scan = now;
    const Waiter& waiter = *turns.front()->waiting.front();
    const Owner& holder = *waiter.owner;
    const std::size_t need = waiter.bytes;
    // Which room holds it up: room of that kind is what helps.
    bool bodies_only = false, anonymous_only = false;
    if (waiter.kind == Kind::Body) {
      anonymous_only = holder.anonymous() && anonymous_cap() < anonymous_used + need;
      bodies_only = anonymous_only || body_cap() < body_used + need;
    }
    const std::size_t free_now = available(holder, waiter.kind);
    if (free_now + reclaiming >= need) return {};
    std::size_t missing = need - free_now - reclaiming;
    std::vector<std::pair<double, Watch*>> candidates;
    for (Watch* watch : watched) {
      if (watch->reclaimed || watch->waiting || watch->bytes == 0 || now - watch->since < pace.window) continue;
      if (bodies_only && watch->kind != Kind::Body) continue;
      if (anonymous_only && !watch->anonymous) continue;
      const double stall = watch->stall(now, pace.window);
      if (stall < std::chrono::duration<double>(pace.stall).count()) continue;
      candidates.emplace_back(stall * static_cast<double>(watch->bytes), watch);
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Reclaims reclaims;
    for (auto& [score, watch] : candidates) {
      if (missing == 0) break;
      watch->reclaimed = true;
      reclaiming += watch->bytes;
      missing -= std::min(missing, watch->bytes);
      reclaims.push_back(watch->reclaim);
    }
    return reclaims;
  }

  // Whether the room a waiter needs may come back from its own owner's room that is
  // moving (held, not waiting to grow).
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
  static void run(const Reclaims& reclaims) {
    for (const auto& reclaim : reclaims)
      if (reclaim) reclaim();
  }

  // After room came back: the waiters that fit now.
  void settle(std::unique_lock<std::mutex>& lock) {
    Granted granted = grant();
    lock.unlock();
    hand_over(std::move(granted));
  }

  // A waiter's timer: a tick looks for room to reclaim; past its patience it is
  // refused unless its own owner's moving room may still make room for it (then past
  // its limit); `answer` false: its loop ended, it is dropped unresumed.
  void on_timer(const std::shared_ptr<Waiter>& waiter, bool answer) {
    Reclaims reclaims;
    Resume refused;
    std::unique_lock lock(mutex);
    if (!waiter->resume) return;  // served already
    const auto now = Clock::now();
    const bool over = !answer || now >= waiter->limit || (now >= waiter->patience && !own_room_covers(*waiter));
    if (over) {
      refused = std::exchange(waiter->resume, nullptr);
      pop(*waiter);
      unref(*waiter->owner);
      Granted granted = grant();  // those behind it may fit
      lock.unlock();
      if (answer) refused(std::nullopt);
      hand_over(std::move(granted));
      return;
    }
    reclaims = reclaim(now);
    arm(waiter, now);
    Granted granted = grant();
    lock.unlock();
    hand_over(std::move(granted));
    run(reclaims);
  }

  void arm(const std::shared_ptr<Waiter>& waiter, Clock::time_point now) {
    auto next = now + std::min<Clock::duration>(kTick, pace.window / 2);
    if (now < waiter->patience) next = std::min(next, waiter->patience);
    next = std::min(next, waiter->limit);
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
  std::size_t body_used = 0;       // of `used`: bodies being read
  std::size_t anonymous_used = 0;  // of `body_used`: of callers without an account
  std::size_t reclaiming = 0;      // of `used`: asked to let go, not back yet
  std::size_t queued = 0;
  std::unordered_map<std::string, Owner, KeyedHash, std::equal_to<>> owners;  // those named
  std::list<Owner*> turns;     // the owners with waiters, next first
  std::list<Watch*> watched;   // client-paced room
  Clock::time_point last_scan{};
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
    watch_->restart(Clock::now());
    watch_->position = core_->watched.insert(core_->watched.end(), watch_.get());
    watch_->listed = true;
  }
  watch_->reclaim = std::move(reclaim);
  watch_->bytes = bytes_;
  watch_->kind = kind_;
  watch_->anonymous = owner_->anonymous();
}

void MemoryBudget::Reservation::moved(std::size_t bytes) {
  if (!watch_) return;
  std::lock_guard lock(core_->mutex);
  watch_->roll(Clock::now(), core_->pace.window);
  watch_->moved_now += bytes;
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
    auto waiter = std::make_shared<Core::Waiter>(asio::get_associated_executor(handler), size, room_kind, now + wait,
                                                 now + std::max(wait, most), grown != nullptr,
                                                 grown ? grown->watch_ : nullptr);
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
      waiter->stuck = grown->bytes_;
      holder.stuck += waiter->stuck;
      if (waiter->growing) waiter->growing->waiting = true;
    }
    auto reclaims = core->reclaim(now);
    core->arm(waiter, now);
    if (cancel.is_connected()) {
      cancel.template emplace<std::function<void(asio::cancellation_type_t)>>(
          [core, weak = std::weak_ptr<Core::Waiter>(waiter)](asio::cancellation_type_t) {
            if (auto gone = weak.lock()) core->leave(gone);
          });
    }
    auto granted = core->grant();  // an owner's bodies may all wait now
    lock.unlock();
    core->hand_over(std::move(granted));
    Core::run(reclaims);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Reservation>)>(
      initiation, asio::use_awaitable, core_, std::move(owner), bytes, kind, patience, limit, growing);
}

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
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.held;
}

std::size_t MemoryBudget::waiting(std::string_view owner) const {
  std::lock_guard lock(core_->mutex);
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.waiting.size();
}

}  // namespace quorlan_mcp::common
