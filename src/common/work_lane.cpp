#include "common/work_lane.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <list>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>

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

// Half of `n`, rounded up, without overflow.
constexpr std::size_t half_of(std::size_t n) { return n / 2 + n % 2; }

}  // namespace

struct WorkLane::Owner {
  struct Waiter;

  std::size_t running = 0;
  std::list<std::shared_ptr<Waiter>> waiting;
  std::list<Owner*>::iterator turn;  // in the lane's turns while it has waiters
  const std::string* key = nullptr;  // its key in the lane's owners
};

struct WorkLane::Owner::Waiter {
  explicit Waiter(asio::any_io_executor executor) : deadline(std::move(executor)) {}

  // On the caller's executor; without patience it never goes off, but it still
  // tells when the caller's event loop ended.
  asio::steady_timer deadline;
  // Resumes the caller, on its executor, with the place handed over or with
  // nothing. Empty once taken, by a place coming free or by the deadline; the
  // waiter is in its owner's queue exactly while it is set.
  std::move_only_function<void(std::optional<Place>)> resume;
  Owner* owner = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position;  // in its owner's queue
};

struct WorkLane::Core : std::enable_shared_from_this<Core> {
  using Waiter = Owner::Waiter;
  using Resume = std::move_only_function<void(std::optional<Place>)>;

  explicit Core(Options o)
      : options{std::max<std::size_t>(o.max_in_flight, 1), o.max_queued, o.one_owner},
        shared_places(options.max_in_flight - (options.one_owner ? 0 : options.max_in_flight / 4)),
        half_shared(half_of(shared_places)) {}

  struct Admission {
    Owner* held = nullptr;  // the owner, given a place
    bool room = false;      // else: whether the queue had room for it
  };

  // A place handed over to a waiter, to resume once the lock is let go.
  struct Handoff {
    std::shared_ptr<Waiter> waiter;
    Resume resume;
  };

  // Under the lock. A place for the owner of `key` when it may take a free one (no
  // waiter may then); otherwise, when the queue has room for that owner and `waiter`
  // is given, queues the waiter.
  Admission admit(std::string_view key, const std::shared_ptr<Waiter>& waiter) {
    auto found = owners.find(key);
    if (found == owners.end()) {
      found = owners.try_emplace(std::string(key)).first;
      found->second.key = &found->first;
    }
    Owner& owner = found->second;
    if (may_take(owner)) {
      ++running;
      ++owner.running;
      return {.held = &owner};
    }
    const bool room = has_room(owner);
    if (room && waiter) {
      waiter->owner = &owner;
      push(owner, waiter);
    }
    forget_if_idle(owner);
    return {.room = room};
  }

  // Gives the place of `owner` back and hands free places over to the waiting owners
  // that may take them, in turn; an owner that still waits after its turn goes to the
  // end of the turns. At most two: the place given back, and one kept place when
  // `owner` itself waits and now holds none.
  void give_back(Owner* owner) {
    std::array<Handoff, 2> handoffs;
    std::size_t count = 0;
    {
      std::lock_guard lock(mutex);
      --owner->running;
      --running;
      for (Owner* turn; count < handoffs.size() && (turn = next_turn()) != nullptr; ++count) {
        auto next = turn->waiting.front();
        pop(*turn, next->position);
        if (!turn->waiting.empty()) turns.splice(turns.end(), turns, turn->turn);
        ++running;
        ++turn->running;
        handoffs[count].resume = std::exchange(next->resume, nullptr);
        handoffs[count].waiter = std::move(next);
      }
      forget_if_idle(*owner);
    }
    for (auto& [waiter, resume] : std::span(handoffs.data(), count)) {
      // The timer belongs to the waiter's executor: stopped there.
      asio::post(waiter->deadline.get_executor(), [waiter] { waiter->deadline.cancel(); });
      resume(std::optional<Place>(std::in_place, shared_from_this(), waiter->owner));
    }
  }

  // Takes a waiter still queued out of its owner's queue; resumes it with nothing
  // when `answer`, drops it otherwise.
  void expire(const std::shared_ptr<Waiter>& waiter, bool answer) {
    Resume resume;
    {
      std::lock_guard lock(mutex);
      if (!waiter->resume) return;  // a place was handed over first
      resume = std::exchange(waiter->resume, nullptr);
      Owner& owner = *waiter->owner;
      pop(owner, waiter->position);
      forget_if_idle(owner);
    }
    if (answer) resume(std::nullopt);
  }

  // A cancelled waiter leaves the queue at once and is resumed with nothing.
  void leave(const std::shared_ptr<Waiter>& waiter) {
    asio::post(waiter->deadline.get_executor(), [waiter] { waiter->deadline.cancel(); });
    expire(waiter, true);
  }

  // Under the lock, from here on.

  // A free place, kept ones included for an owner that holds none.
  bool may_take(const Owner& owner) const {
    return running < (owner.running == 0 ? options.max_in_flight : shared_places);
  }

  // An owner's share of the queue: `max_queued` over the owners with waiters, itself
  // counted, and one more to come (none on a lane of one owner), rounded up.
  bool has_room(const Owner& owner) const {
    const std::size_t waiting_owners = turns.size() + (owner.waiting.empty() ? 1 : 0);
    const std::size_t shares = waiting_owners + (options.one_owner ? 0 : 1);
    const std::size_t share = options.max_queued / shares + (options.max_queued % shares != 0 ? 1 : 0);
    return owner.waiting.size() < share && queued < options.max_queued;
  }

  void push(Owner& owner, std::shared_ptr<Waiter> waiter) {
    if (owner.waiting.empty()) owner.turn = turns.insert(turns.end(), &owner);
    owner.waiting.push_back(std::move(waiter));
    owner.waiting.back()->position = std::prev(owner.waiting.end());
    ++queued;
  }

  // Takes a waiter out of its owner's queue (and the owner out of the turns when it
  // was the last).
  void pop(Owner& owner, std::list<std::shared_ptr<Waiter>>::iterator position) {
    owner.waiting.erase(position);
    --queued;
    if (owner.waiting.empty()) turns.erase(owner.turn);
  }

  // The owner whose waiter gets a free place: the first in turn that may take it and
  // holds less than half of the shared places, else the first that may take it;
  // none when no waiting owner may.
  Owner* next_turn() const {
    Owner* first = nullptr;
    for (Owner* owner : turns) {
      if (!may_take(*owner)) continue;
      if (owner->running < half_shared || turns.size() == 1) return owner;
      if (first == nullptr) first = owner;
    }
    return first;
  }

  void forget_if_idle(const Owner& owner) {
    if (owner.running == 0 && owner.waiting.empty()) owners.erase(owners.find(*owner.key));
  }

  const Options options;
  const std::size_t shared_places;  // those an owner holding places may take
  const std::size_t half_shared;
  mutable std::mutex mutex;
  std::size_t running = 0;
  std::size_t queued = 0;
  std::unordered_map<std::string, Owner, KeyedHash, std::equal_to<>> owners;  // those holding or waiting
  std::list<Owner*> turns;  // the owners with waiters, next first
};

WorkLane::Place::Place(Place&& other) noexcept
    : core_(std::move(other.core_)), owner_(std::exchange(other.owner_, nullptr)) {}

WorkLane::Place& WorkLane::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (core_) core_->give_back(owner_);
    core_ = std::move(other.core_);
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

WorkLane::Place::~Place() {
  if (core_) core_->give_back(owner_);
}

WorkLane::WorkLane() : WorkLane(Options{}) {}
WorkLane::WorkLane(Options options) : core_(std::make_shared<Core>(options)) {}
WorkLane::~WorkLane() = default;

Task<std::optional<WorkLane::Place>> WorkLane::enter(std::optional<std::chrono::milliseconds> patience) {
  return enter(std::string(), patience);
}

Task<std::optional<WorkLane::Place>> WorkLane::enter(std::string owner,
                                                     std::optional<std::chrono::milliseconds> patience) {
  {
    std::lock_guard lock(core_->mutex);
    const auto admission = core_->admit(owner, nullptr);
    if (admission.held) co_return Place(core_, admission.held);
    if (!admission.room) co_return std::nullopt;
  }
  auto initiation = [](auto handler, std::shared_ptr<Core> core, std::string key,
                       std::optional<std::chrono::milliseconds> wait) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto cancel = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Core::Waiter>(asio::get_associated_executor(handler));
    waiter->resume = [handler = std::move(handler), home = std::move(home)](std::optional<Place> place) mutable {
      asio::post(home, [handler = std::move(handler), place = std::move(place)]() mutable {
        std::move(handler)(std::move(place));
      });
    };
    std::unique_lock lock(core->mutex);
    // A place may have come free since the first look, or the queue filled up.
    const auto admission = core->admit(key, waiter);
    if (admission.held) {
      auto resume = std::exchange(waiter->resume, nullptr);
      lock.unlock();
      resume(std::optional<Place>(std::in_place, std::move(core), admission.held));
      return;
    }
    if (!admission.room) {
      auto resume = std::exchange(waiter->resume, nullptr);
      lock.unlock();
      resume(std::nullopt);
      return;
    }
    if (wait)
      waiter->deadline.expires_after(*wait);
    else
      waiter->deadline.expires_at(asio::steady_timer::time_point::max());
    waiter->deadline.async_wait(DeadlineHandler([core, waiter](bool answer) { core->expire(waiter, answer); }));
    if (cancel.is_connected()) {
      cancel.template emplace<std::function<void(asio::cancellation_type_t)>>(
          [core, weak = std::weak_ptr<Core::Waiter>(waiter)](asio::cancellation_type_t) {
            if (auto gone = weak.lock()) core->leave(gone);
          });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Place>)>(
      initiation, asio::use_awaitable, core_, std::move(owner), patience);
}

const WorkLane::Options& WorkLane::options() const { return core_->options; }

std::size_t WorkLane::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

std::size_t WorkLane::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->queued;
}

std::size_t WorkLane::running(std::string_view owner) const {
  std::lock_guard lock(core_->mutex);
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.running;
}

std::size_t WorkLane::queued(std::string_view owner) const {
  std::lock_guard lock(core_->mutex);
  const auto found = core_->owners.find(owner);
  return found == core_->owners.end() ? 0 : found->second.waiting.size();
}

}  // namespace quorlan_mcp::common
