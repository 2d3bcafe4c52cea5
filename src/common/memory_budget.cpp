#include "common/memory_budget.hpp"

#include <algorithm>
#include <array>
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

namespace quorlan_mcp::common {

namespace asio = boost::asio;

namespace {

// The kinds of payload that wait for room, in the order they are served.
constexpr std::array kWaitingKinds = {MemoryBudget::Priority::Working, MemoryBudget::Priority::Incoming};

constexpr std::size_t kind_index(MemoryBudget::Priority priority) {
  return priority == MemoryBudget::Priority::Working ? 0 : 1;
}

}  // namespace

enum class MemoryBudget::Step : unsigned char {
  Plain,     // any payload
  NewBody,   // the first room of a request body
  MoreBody,  // more room for a body being read
};

struct MemoryBudget::Owner {
  struct Waiter;
  using Queue = std::list<std::shared_ptr<Waiter>>;

  std::size_t held = 0;
  std::size_t incoming = 0;                         // of `held`: incoming payloads
  std::size_t bodies = 0;                           // its request bodies being read that hold room
  std::size_t reading = 0;                          // what those bodies announced, together
  std::array<Queue, 2> waiting;                     // by kind
  std::array<std::list<Owner*>::iterator, 2> turn;  // in the kind's turns while it has waiters of it
  const std::string* key = nullptr;                 // its key in the budget's owners
};

struct MemoryBudget::Owner::Waiter {
  Waiter(asio::any_io_executor executor, std::size_t size, Priority rank, Step kind_of_step, std::size_t body)
      : deadline(std::move(executor)), bytes(size), priority(rank), step(kind_of_step), announced(body) {}

  asio::steady_timer deadline;  // on the caller's executor
  const std::size_t bytes;
  const Priority priority;
  const Step step;
  const std::size_t announced;  // of a new body; 0 for any other step
  std::size_t gathered = 0;  // of `bytes`: room set aside for it while it waits, counted as held
  // Resumes the caller, on its executor, with the room or with nothing. Empty once
  // taken, by room coming free, by the deadline or by cancellation; the waiter is in
  // its owner's queue exactly while it is set.
  std::move_only_function<void(std::optional<Reservation>)> resume;
  Owner* owner = nullptr;
  Queue::iterator position;  // in its owner's queue
};

struct MemoryBudget::Core : std::enable_shared_from_this<Core> {
  using Waiter = Owner::Waiter;
  using Resume = std::move_only_function<void(std::optional<Reservation>)>;
  using Granted = std::vector<std::pair<std::shared_ptr<Waiter>, Resume>>;

  explicit Core(std::size_t bytes) : capacity(bytes) {}

  // The most a kind may hold, of all owners together.
  std::size_t share(Priority priority) const {
    switch (priority) {
      case Priority::Incoming: return capacity / 2;
      case Priority::Answer: return capacity / 4;
      case Priority::Working: break;
    }
    return capacity;
  }

  // The most one owner may hold of a kind: a quarter of the incoming share, so that
  // others find room before anyone waits; the whole share of the other kinds.
  std::size_t owner_share(Priority priority) const {
    return priority == Priority::Incoming ? share(priority) / 4 : share(priority);
  }

  // Under the lock, from here on.

  // Bytes held of a kind that has a share of its own (incoming payloads, answers).
  std::size_t& kind_used(Priority priority) { return priority == Priority::Answer ? answers_used : incoming_used; }
  std::size_t kind_used(Priority priority) const {
    return priority == Priority::Answer ? answers_used : incoming_used;
  }

  // Whether `bytes` more for `holder` (none yet: nullptr) fit in the free room, the
  // kind's share and the owner's share of the kind.
  bool fits(const Owner* holder, std::size_t bytes, Priority priority) const {
    if (bytes > owner_share(priority) || used > capacity - bytes) return false;
    if (priority == Priority::Working) return true;
    if (kind_used(priority) > share(priority) - bytes) return false;
    return priority != Priority::Incoming || !holder || holder->incoming <= owner_share(priority) - bytes;
  }
  // The same for a step of a request body: a new one also waits for its owner's bodies
  // being read to leave room for what it announced.
  bool fits(const Owner* holder, std::size_t bytes, Priority priority, Step step, std::size_t announced) const {
    return fits(holder, bytes, priority) && (step != Step::NewBody || body_may_start(holder, announced));
  }
  bool body_may_start(const Owner* holder, std::size_t announced) const {
    if (!holder || holder->bodies == 0) return true;
    const std::size_t limit = owner_share(Priority::Incoming);
    return announced <= limit && holder->reading <= limit - announced;
  }

  // What a waiter still needs.
  static std::size_t missing(const Waiter& waiter) { return waiter.bytes - waiter.gathered; }
  bool fits(const Waiter& waiter) const {
    return fits(waiter.owner, missing(waiter), waiter.priority, waiter.step, waiter.announced);
  }

  // Whether a caller of `key` would pass a waiter of its own owner and kind. More room
  // for a body being read passes its owner's new bodies (only that body asks for more).
  bool queued_ahead(std::string_view key, Priority priority, Step step) const {
    // Answers never wait.
    if (priority == Priority::Answer || step == Step::MoreBody) return false;
    const Owner* holder = find(key);
    return holder && !holder->waiting[kind_index(priority)].empty();
  }

  const Owner* find(std::string_view key) const {
    const auto found = owners.find(key);
    return found == owners.end() ? nullptr : &found->second;
  }

  Owner& owner(std::string_view key) {
    auto found = owners.find(key);
    if (found == owners.end()) {
      found = owners.try_emplace(std::string(key)).first;
      found->second.key = &found->first;
    }
    return found->second;
  }

  void take(Owner& holder, std::size_t bytes, Priority kind) {
    used += bytes;
    holder.held += bytes;
    if (kind != Priority::Working) kind_used(kind) += bytes;
    if (kind == Priority::Incoming) holder.incoming += bytes;
  }

  void untake(Owner& holder, std::size_t bytes, Priority kind) {
    used -= bytes;
    holder.held -= bytes;
    if (kind != Priority::Working) kind_used(kind) -= bytes;
    if (kind == Priority::Incoming) holder.incoming -= bytes;
  }

  void push(Owner& holder, std::shared_ptr<Waiter> waiter) {
    const std::size_t kind = kind_index(waiter->priority);
    auto& queue = holder.waiting[kind];
    if (queue.empty()) holder.turn[kind] = turns[kind].insert(turns[kind].end(), &holder);
    waiter->owner = &holder;
    if (waiter->step == Step::MoreBody) {
      queue.push_front(std::move(waiter));
      queue.front()->position = queue.begin();
    } else {
      queue.push_back(std::move(waiter));
      queue.back()->position = std::prev(queue.end());
    }
    ++queued;
  }

  // Takes a waiter out of its owner's queue (and the owner out of the kind's turns
  // when it was the last).
  void pop(const Waiter& waiter) {
    const std::size_t kind = kind_index(waiter.priority);
    Owner& holder = *waiter.owner;
    if (gatherer == &waiter) gatherer = nullptr;
    holder.waiting[kind].erase(waiter.position);
    --queued;
    if (holder.waiting[kind].empty()) turns[kind].erase(holder.turn[kind]);
  }

  // The room an owner holds in reservations: what its waiters gathered aside (only the
  // first of a queue gathers).
  static std::size_t settled(const Owner& holder) {
    std::size_t held = holder.held;
    for (const auto& queue : holder.waiting)
      if (!queue.empty()) held -= queue.front()->gathered;
    return held;
  }

  // Calls `visit` with the first waiter of each owner with waiters, in the order they
  // are served, until it returns true: the working ones, then the incoming ones; of a
  // kind, the owners in turn, those holding half of the kind's share or more after the
  // others when more than one waits.
  template <class Visit>
  void in_order(Visit visit) {
    for (const Priority kind : kWaitingKinds) {
      const auto& queue = turns[kind_index(kind)];
      const std::size_t half = share(kind) / 2;
      for (const bool heavy : {false, true}) {
        for (Owner* holder : queue) {
          if ((queue.size() > 1 && settled(*holder) >= half) != heavy) continue;
          if (visit(*holder->waiting[kind_index(kind)].front())) return;
        }
      }
    }
  }

  void forget_if_idle(const Owner& holder) {
    if (holder.held == 0 && holder.bodies == 0 && holder.waiting[0].empty() && holder.waiting[1].empty())
      owners.erase(owners.find(*holder.key));
  }

  // Serves the waiters in order with the room they fit in; a waiter that does not fit
  // holds up only those behind it in its owner's queue. Room just given back
  // (`released`) goes first toward the waiter gathering room: the first waiter in order
  // that does not fit while room is given back; it holds what it gathered until it
  // fits, gives up or is cancelled, so that others that fit in the free room cannot
  // starve it. Room that was free already goes to whoever fits.
  Granted grant(std::size_t released) {
    Granted granted;
    for (bool served = true; served;) {
      served = false;
      in_order([&](Waiter& waiter) {
        if (!fits(waiter)) {
          if (released == 0 || (gatherer && gatherer != &waiter)) return false;
          const std::size_t more = gatherable(waiter, released);
          if (more == 0) return false;
          take(*waiter.owner, more, waiter.priority);
          waiter.gathered += more;
          gatherer = &waiter;
          released = 0;  // what it could not use stays free for the others
          if (!fits(waiter)) return false;
        }
        serve(waiter, granted);
        served = true;
        return true;  // the order may have changed
      });
    }
    return granted;
  }

  // What a waiter that does not fit may gather of `released` bytes now free: no more
  // than it misses, nor than its kind's share and its owner's share leave. Nothing
  // when its owner's own room holds it up: that room comes back to it anyway.
  std::size_t gatherable(const Waiter& waiter, std::size_t released) const {
    const Priority kind = waiter.priority;
    if (waiter.step == Step::NewBody && !body_may_start(waiter.owner, waiter.announced)) return 0;
    std::size_t more = std::min({released, missing(waiter), capacity - used});
    if (kind == Priority::Incoming) {
      if (waiter.owner->incoming > owner_share(kind) - missing(waiter)) return 0;
      more = std::min(more, share(kind) - kind_used(kind));
    }
    return more;
  }

  void serve(Waiter& waiter, Granted& granted) {
    Owner* holder = waiter.owner;
    const std::size_t kind = kind_index(waiter.priority);
    auto keep = holder->waiting[kind].front();  // `waiter`, alive past its queue
    pop(waiter);
    if (!holder->waiting[kind].empty()) turns[kind].splice(turns[kind].end(), turns[kind], holder->turn[kind]);
    admit(*holder, missing(waiter), waiter.priority, waiter.step, waiter.announced);
    waiter.gathered = waiter.bytes;
    granted.emplace_back(std::move(keep), std::exchange(waiter.resume, nullptr));
  }

  // Takes `bytes` for a caller served now; a new body starts being read.
  void admit(Owner& holder, std::size_t bytes, Priority kind, Step step, std::size_t announced) {
    take(holder, bytes, kind);
    if (step == Step::NewBody) start_body(holder, announced);
  }

  void start_body(Owner& holder, std::size_t announced) {
    ++holder.bodies;
    holder.reading += announced;
  }
  void end_body(Owner& holder, std::size_t announced) {
    --holder.bodies;
    holder.reading -= announced;
  }

  // Outside the lock.

  void hand_over(Granted granted) {
    for (auto& [waiter, resume] : granted) {
      // The timer belongs to the waiter's executor: stopped there.
      asio::post(waiter->deadline.get_executor(), [waiter] { waiter->deadline.cancel(); });
      resume(Reservation(shared_from_this(), waiter->owner, waiter->bytes, waiter->priority, waiter->announced));
    }
  }

  // Gives back `bytes` of `kind`, and ends the reading of a body that announced `body`
  // (none: 0).
  void give_back(Owner* holder, std::size_t bytes, Priority kind, std::size_t body = 0) {
    Granted granted;
    {
      std::lock_guard lock(mutex);
      untake(*holder, bytes, kind);
      if (body > 0) end_body(*holder, body);
      forget_if_idle(*holder);
      granted = grant(bytes);
    }
    hand_over(std::move(granted));
  }

  // A body that announced `body` has been read whole; its owner's next bodies may start.
  void body_read(Owner* holder, std::size_t body) {
    Granted granted;
    {
      std::lock_guard lock(mutex);
      end_body(*holder, body);
      granted = grant(0);
    }
    hand_over(std::move(granted));
  }

  // Counts `bytes` of `kind` held by `from` as held by `to` from now on.
  void move_room(Owner* from, Owner* to, std::size_t bytes, Priority kind) {
    if (from == to) return;
    Granted granted;
    {
      std::lock_guard lock(mutex);
      untake(*from, bytes, kind);
      take(*to, bytes, kind);
      forget_if_idle(*from);
      granted = grant(0);  // whose turn comes next may have changed
    }
    hand_over(std::move(granted));
  }

  // Takes a waiter still queued out of the queue, with the room it gathered; resumes it
  // with nothing when `answer`, drops it otherwise. Others may get room now.
  void expire(const std::shared_ptr<Waiter>& waiter, bool answer) {
    Resume resume;
    Granted granted;
    {
      std::lock_guard lock(mutex);
      if (!waiter->resume) return;  // room was handed over first
      resume = std::exchange(waiter->resume, nullptr);
      pop(*waiter);
      const std::size_t gathered = std::exchange(waiter->gathered, 0);
      untake(*waiter->owner, gathered, waiter->priority);
      forget_if_idle(*waiter->owner);
      granted = grant(gathered);
    }
    if (answer) resume(std::nullopt);
    hand_over(std::move(granted));
  }

  // A cancelled waiter leaves the queue at once and is resumed with nothing.
  void leave(const std::shared_ptr<Waiter>& waiter) {
    asio::post(waiter->deadline.get_executor(), [waiter] { waiter->deadline.cancel(); });
    expire(waiter, true);
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::size_t used = 0;
  std::size_t incoming_used = 0;  // of `used`
  std::size_t answers_used = 0;   // of `used`
  std::size_t queued = 0;
  std::unordered_map<std::string, Owner, KeyedHash, std::equal_to<>> owners;  // those holding or waiting
  std::array<std::list<Owner*>, 2> turns;  // by kind: the owners with waiters of it, next first
  const Waiter* gatherer = nullptr;        // the waiter that room given back goes to first
};

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : core_(std::move(other.core_)),
      owner_(std::exchange(other.owner_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      kind_(other.kind_),
      body_(std::exchange(other.body_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    owner_ = std::exchange(other.owner_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    kind_ = other.kind_;
    body_ = std::exchange(other.body_, 0);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() { release(); }

void MemoryBudget::Reservation::release() {
  if (core_ && bytes_ > 0) core_->give_back(owner_, std::exchange(bytes_, 0), kind_, std::exchange(body_, 0));
  owner_ = nullptr;
}

void MemoryBudget::Reservation::body_read() {
  if (core_ && body_ > 0) core_->body_read(owner_, std::exchange(body_, 0));
}

void MemoryBudget::Reservation::shrink_to(std::size_t bytes) {
  if (!core_ || bytes >= bytes_) return;
  const std::size_t freed = bytes_ - bytes;
  bytes_ = bytes;
  Owner* holder = owner_;
  std::size_t body = 0;
  if (bytes_ == 0) {
    owner_ = nullptr;  // the owner may be forgotten once it holds nothing
    body = std::exchange(body_, 0);
  }
  core_->give_back(holder, freed, kind_, body);
}

void MemoryBudget::Reservation::absorb(Reservation&& other) {
  if (!other.core_ || other.bytes_ == 0) return;
  if (!core_ || bytes_ == 0) {
    core_ = other.core_;
    owner_ = other.owner_;
    kind_ = other.kind_;
    body_ = std::exchange(other.body_, 0);
  } else {
    if (other.body_ > 0) core_->body_read(other.owner_, std::exchange(other.body_, 0));  // one body per reservation
    core_->move_room(other.owner_, owner_, other.bytes_, kind_);
  }
  bytes_ += std::exchange(other.bytes_, 0);
  other.owner_ = nullptr;
  other.core_.reset();
}

MemoryBudget::MemoryBudget(std::size_t bytes) : core_(std::make_shared<Core>(bytes)) {}
MemoryBudget::~MemoryBudget() = default;

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::size_t bytes, Priority priority) {
  return try_reserve(std::string_view(), bytes, priority);
}

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::string_view owner, std::size_t bytes,
                                                                   Priority priority) {
  std::lock_guard lock(core_->mutex);
  if (core_->queued_ahead(owner, priority, Step::Plain) || !core_->fits(core_->find(owner), bytes, priority))
    return std::nullopt;
  Owner& holder = core_->owner(owner);
  core_->take(holder, bytes, priority);
  return Reservation(core_, &holder, bytes, priority);
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::reserve(std::size_t bytes, Priority priority,
                                                                      std::chrono::milliseconds patience) {
  return reserve(std::string(), bytes, priority, patience);
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::reserve(std::string owner, std::size_t bytes,
                                                                      Priority priority,
                                                                      std::chrono::milliseconds patience) {
  return wait_for_room(std::move(owner), bytes, priority, patience, Step::Plain, 0);
}

Task<bool> MemoryBudget::reserve_body(std::string owner, Reservation& room, std::size_t bytes, std::size_t announced,
                                      std::chrono::milliseconds patience) {
  const Step step = room.bytes() == 0 ? Step::NewBody : Step::MoreBody;
  auto more = co_await wait_for_room(std::move(owner), bytes, Priority::Incoming, patience, step,
                                     std::max<std::size_t>(announced, 1));
  if (!more) co_return false;
  room.absorb(std::move(*more));
  co_return true;
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::wait_for_room(std::string owner, std::size_t bytes,
                                                                            Priority priority,
                                                                            std::chrono::milliseconds patience,
                                                                            Step step, std::size_t announced) {
  if (priority == Priority::Answer) co_return try_reserve(owner, bytes, priority);
  if (step != Step::NewBody) announced = 0;  // only a new body's announcement counts
  {
    std::lock_guard lock(core_->mutex);
    if (bytes > core_->owner_share(priority)) co_return std::nullopt;
    if (!core_->queued_ahead(owner, priority, step) &&
        core_->fits(core_->find(owner), bytes, priority, step, announced)) {
      Owner& holder = core_->owner(owner);
      core_->admit(holder, bytes, priority, step, announced);
      co_return Reservation(core_, &holder, bytes, priority, announced);
    }
    if (patience <= std::chrono::milliseconds::zero()) co_return std::nullopt;
  }
  auto initiation = [](auto handler, std::shared_ptr<Core> core, std::string key, std::size_t size, Priority rank,
                       std::chrono::milliseconds wait, Step kind_of_step, std::size_t body) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto cancel = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Core::Waiter>(asio::get_associated_executor(handler), size, rank, kind_of_step, body);
    waiter->resume = [handler = std::move(handler), home = std::move(home)](std::optional<Reservation> room) mutable {
      asio::post(home, [handler = std::move(handler), room = std::move(room)]() mutable {
        std::move(handler)(std::move(room));
      });
    };
    std::unique_lock lock(core->mutex);
    Owner& holder = core->owner(key);
    // Room may have come free since the first look.
    if (!core->queued_ahead(key, rank, kind_of_step) && core->fits(&holder, size, rank, kind_of_step, body)) {
      core->admit(holder, size, rank, kind_of_step, body);
      auto resume = std::exchange(waiter->resume, nullptr);
      lock.unlock();
      resume(Reservation(std::move(core), &holder, size, rank, body));
      return;
    }
    core->push(holder, waiter);
    waiter->deadline.expires_after(wait);
    waiter->deadline.async_wait(DeadlineHandler([core, waiter](bool answer) { core->expire(waiter, answer); }));
    if (cancel.is_connected()) {
      cancel.template emplace<std::function<void(asio::cancellation_type_t)>>(
          [core, weak = std::weak_ptr<Core::Waiter>(waiter)](asio::cancellation_type_t) {
            if (auto gone = weak.lock()) core->leave(gone);
          });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Reservation>)>(
      initiation, asio::use_awaitable, core_, std::move(owner), bytes, priority, patience, step, announced);
}

std::size_t MemoryBudget::capacity() const { return core_->capacity; }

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
  return found == core_->owners.end() ? 0 : found->second.waiting[0].size() + found->second.waiting[1].size();
}

}  // namespace quorlan_mcp::common
