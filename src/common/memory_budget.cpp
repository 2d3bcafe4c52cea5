#include "common/memory_budget.hpp"

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/deadline_handler.hpp"

namespace quorlan_mcp::common {

namespace asio = boost::asio;

struct MemoryBudget::Core : std::enable_shared_from_this<Core> {
  using Resume = std::move_only_function<void(std::optional<Reservation>)>;

  struct Waiter {
    Waiter(asio::any_io_executor executor, std::size_t size, Priority rank)
        : deadline(std::move(executor)), bytes(size), priority(rank) {}

    asio::steady_timer deadline;  // on the caller's executor
    const std::size_t bytes;
    const Priority priority;
    // Resumes the caller, on its executor, with the room or with nothing. Empty once
    // taken, by room coming free or by the deadline.
    Resume resume;
  };

  explicit Core(std::size_t bytes) : capacity(bytes) {}

  std::size_t share(Priority priority) const {
    switch (priority) {
      case Priority::Incoming: return capacity / 2;
      case Priority::Answer: return capacity / 4;
      case Priority::Working: break;
    }
    return capacity;
  }

  bool fits_locked(std::size_t bytes, Priority priority) const {
    if (priority == Priority::Answer)
      return bytes <= share(priority) && answers_used <= share(priority) - bytes && used <= capacity - bytes;
    return bytes <= share(priority) && used <= share(priority) - bytes;
  }

  bool anyone_ahead_locked(Priority priority) const {
    // Answers never wait, so they pass nobody. Work in progress goes before new
    // requests; each kind waits in turn.
    if (priority == Priority::Answer) return false;
    return std::any_of(waiting.begin(), waiting.end(), [&](const std::shared_ptr<Waiter>& w) {
      return w->priority == priority || w->priority == Priority::Working;
    });
  }

  // Takes room for every waiter that may have it now: the working ones in turn, then,
  // when none of them is left waiting, the incoming ones in turn.
  std::vector<std::pair<std::shared_ptr<Waiter>, Resume>> grant_locked() {
    std::vector<std::pair<std::shared_ptr<Waiter>, Resume>> granted;
    for (const Priority rank : {Priority::Working, Priority::Incoming}) {
      for (auto it = waiting.begin(); it != waiting.end();) {
        const auto& waiter = *it;
        if (waiter->priority != rank) {
          ++it;
          continue;
        }
        if (!fits_locked(waiter->bytes, rank)) return granted;  // the next in turn waits for more room
        used += waiter->bytes;
        granted.emplace_back(waiter, std::exchange(waiter->resume, nullptr));
        it = waiting.erase(it);
      }
    }
    return granted;
  }

  void hand_over(std::vector<std::pair<std::shared_ptr<Waiter>, Resume>> granted) {
    for (auto& [waiter, resume] : granted) {
      // The timer belongs to the waiter's executor: stopped there.
      asio::post(waiter->deadline.get_executor(), [waiter] { waiter->deadline.cancel(); });
      resume(Reservation(shared_from_this(), waiter->bytes));
    }
  }

  void give_back(std::size_t bytes, bool answer) {
    std::vector<std::pair<std::shared_ptr<Waiter>, Resume>> granted;
    {
      std::lock_guard lock(mutex);
      used -= bytes;
      if (answer) answers_used -= bytes;
      granted = grant_locked();
    }
    hand_over(std::move(granted));
  }

  // Takes a waiter still queued out of the queue; resumes it with nothing when
  // `answer`, drops it otherwise. Those behind it may get room now.
  void expire(const std::shared_ptr<Waiter>& waiter, bool answer) {
    Resume resume;
    std::vector<std::pair<std::shared_ptr<Waiter>, Resume>> granted;
    {
      std::lock_guard lock(mutex);
      if (!waiter->resume) return;  // room was handed over first
      resume = std::exchange(waiter->resume, nullptr);
      waiting.remove(waiter);
      granted = grant_locked();
    }
    if (answer) resume(std::nullopt);
    hand_over(std::move(granted));
  }

  const std::size_t capacity;
  mutable std::mutex mutex;
  std::size_t used = 0;
  std::size_t answers_used = 0;  // of `used`
  std::list<std::shared_ptr<Waiter>> waiting;
};

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : core_(std::move(other.core_)), bytes_(std::exchange(other.bytes_, 0)), answer_(other.answer_) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    if (core_ && bytes_ > 0) core_->give_back(bytes_, answer_);
    core_ = std::move(other.core_);
    bytes_ = std::exchange(other.bytes_, 0);
    answer_ = other.answer_;
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() {
  if (core_ && bytes_ > 0) core_->give_back(bytes_, answer_);
}

void MemoryBudget::Reservation::shrink_to(std::size_t bytes) {
  if (!core_ || bytes >= bytes_) return;
  const std::size_t freed = bytes_ - bytes;
  bytes_ = bytes;
  core_->give_back(freed, answer_);
}

void MemoryBudget::Reservation::absorb(Reservation&& other) {
  if (!other.core_) return;
  if (!core_) {
    core_ = other.core_;
    answer_ = other.answer_;
  }
  bytes_ += std::exchange(other.bytes_, 0);
  other.core_.reset();
}

MemoryBudget::MemoryBudget(std::size_t bytes) : core_(std::make_shared<Core>(bytes)) {}
MemoryBudget::~MemoryBudget() = default;

std::optional<MemoryBudget::Reservation> MemoryBudget::try_reserve(std::size_t bytes, Priority priority) {
  std::lock_guard lock(core_->mutex);
  if (core_->anyone_ahead_locked(priority) || !core_->fits_locked(bytes, priority)) return std::nullopt;
  core_->used += bytes;
  const bool answer = priority == Priority::Answer;
  if (answer) core_->answers_used += bytes;
  return Reservation(core_, bytes, answer);
}

Task<std::optional<MemoryBudget::Reservation>> MemoryBudget::reserve(std::size_t bytes, Priority priority,
                                                                      std::chrono::milliseconds patience) {
  if (priority == Priority::Answer) co_return try_reserve(bytes, priority);
  {
    std::lock_guard lock(core_->mutex);
    if (bytes > core_->share(priority)) co_return std::nullopt;
    if (!core_->anyone_ahead_locked(priority) && core_->fits_locked(bytes, priority)) {
      core_->used += bytes;
      co_return Reservation(core_, bytes);
    }
    if (patience <= std::chrono::milliseconds::zero()) co_return std::nullopt;
  }
  auto initiation = [](auto handler, std::shared_ptr<Core> core, std::size_t size, Priority rank,
                       std::chrono::milliseconds wait) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto waiter = std::make_shared<Core::Waiter>(asio::get_associated_executor(handler), size, rank);
    Core::Resume resume = [handler = std::move(handler), home = std::move(home)](
                              std::optional<Reservation> room) mutable {
      asio::post(home, [handler = std::move(handler), room = std::move(room)]() mutable {
        std::move(handler)(std::move(room));
      });
    };
    std::unique_lock lock(core->mutex);
    // Room may have come free since the first look.
    if (!core->anyone_ahead_locked(rank) && core->fits_locked(size, rank)) {
      core->used += size;
      lock.unlock();
      resume(Reservation(std::move(core), size));
      return;
    }
    waiter->resume = std::move(resume);
    waiter->deadline.expires_after(wait);
    waiter->deadline.async_wait(DeadlineHandler([core, waiter](bool answer) { core->expire(waiter, answer); }));
    core->waiting.push_back(std::move(waiter));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Reservation>)>(
      initiation, asio::use_awaitable, core_, bytes, priority, patience);
}

std::size_t MemoryBudget::capacity() const { return core_->capacity; }

std::size_t MemoryBudget::in_use() const {
  std::lock_guard lock(core_->mutex);
  return core_->used;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting.size();
}

}  // namespace quorlan_mcp::common
