#include "common/work_lane.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {

namespace asio = boost::asio;

namespace {

// The handler of a waiter's deadline. Run, it ends the wait with nothing when the
// waiter is still queued; dropped unrun (its event loop ended), it takes the waiter
// out of the queue without resuming it.
template <class Expire>
class DeadlineHandler {
 public:
  explicit DeadlineHandler(Expire expire) : expire_(std::move(expire)) {}
  DeadlineHandler(DeadlineHandler&& other) noexcept : expire_(std::exchange(other.expire_, std::nullopt)) {}
  DeadlineHandler& operator=(DeadlineHandler&&) = delete;
  ~DeadlineHandler() {
    if (expire_) (*expire_)(false);
  }

  void operator()(const boost::system::error_code&) {
    if (auto expire = std::exchange(expire_, std::nullopt)) (*expire)(true);
  }

 private:
  std::optional<Expire> expire_;
};

}  // namespace

struct WorkLane::Core : std::enable_shared_from_this<Core> {
  struct Waiter {
    explicit Waiter(asio::any_io_executor executor) : deadline(std::move(executor)) {}

    // On the caller's executor; without patience it never goes off, but it still
    // tells when the caller's event loop ended.
    asio::steady_timer deadline;
    // Resumes the caller, on its executor, with the place handed over or with
    // nothing. Empty once taken, by a place coming free or by the deadline.
    std::move_only_function<void(std::optional<Place>)> resume;
  };

  explicit Core(Options o) : options{std::max<std::size_t>(o.max_in_flight, 1), o.max_queued} {}

  // Hands the place over to the longest waiting caller, or frees it.
  void give_back() {
    std::shared_ptr<Waiter> next;
    std::move_only_function<void(std::optional<Place>)> resume;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) {
        --running;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
      resume = std::exchange(next->resume, nullptr);
    }
    // The timer belongs to the waiter's executor: stopped there.
    asio::post(next->deadline.get_executor(), [next] { next->deadline.cancel(); });
    resume(std::optional<Place>(std::in_place, shared_from_this()));
  }

  // Takes a waiter still queued out of the queue; resumes it with nothing when
  // `answer`, drops it otherwise.
  void expire(const std::shared_ptr<Waiter>& waiter, bool answer) {
    std::move_only_function<void(std::optional<Place>)> resume;
    {
      std::lock_guard lock(mutex);
      if (!waiter->resume) return;  // a place was handed over first
      resume = std::exchange(waiter->resume, nullptr);
      std::erase(waiting, waiter);
    }
    if (answer) resume(std::nullopt);
  }

  // A cancelled waiter leaves the queue at once and is resumed with nothing.
  void leave(const std::shared_ptr<Waiter>& waiter) {
    std::move_only_function<void(std::optional<Place>)> resume;
    {
      std::lock_guard lock(mutex);
      if (!waiter->resume) return;
      resume = std::exchange(waiter->resume, nullptr);
      std::erase(waiting, waiter);
    }
    asio::post(waiter->deadline.get_executor(), [waiter] { waiter->deadline.cancel(); });
    resume(std::nullopt);
  }

  const Options options;
  mutable std::mutex mutex;
  std::size_t running = 0;
  std::deque<std::shared_ptr<Waiter>> waiting;
};

WorkLane::Place& WorkLane::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (core_) core_->give_back();
    core_ = std::move(other.core_);
  }
  return *this;
}

WorkLane::Place::~Place() {
  if (core_) core_->give_back();
}

WorkLane::WorkLane() : WorkLane(Options{}) {}
WorkLane::WorkLane(Options options) : core_(std::make_shared<Core>(options)) {}
WorkLane::~WorkLane() = default;

Task<std::optional<WorkLane::Place>> WorkLane::enter(std::optional<std::chrono::milliseconds> patience) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->running < core_->options.max_in_flight) {
      ++core_->running;
      co_return Place(core_);
    }
    if (core_->waiting.size() >= core_->options.max_queued) co_return std::nullopt;
  }
  auto initiation = [](auto handler, std::shared_ptr<Core> core, std::optional<std::chrono::milliseconds> wait) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto cancel = asio::get_associated_cancellation_slot(handler);
    auto waiter = std::make_shared<Core::Waiter>(asio::get_associated_executor(handler));
    std::move_only_function<void(std::optional<Place>)> resume =
        [handler = std::move(handler), home = std::move(home)](std::optional<Place> place) mutable {
          asio::post(home, [handler = std::move(handler), place = std::move(place)]() mutable {
            std::move(handler)(std::move(place));
          });
        };
    std::unique_lock lock(core->mutex);
    // A place may have come free since the first look, or the queue filled up.
    if (core->running < core->options.max_in_flight) {
      ++core->running;
      lock.unlock();
      resume(std::optional<Place>(std::in_place, std::move(core)));
      return;
    }
    if (core->waiting.size() >= core->options.max_queued) {
      lock.unlock();
      resume(std::nullopt);
      return;
    }
    waiter->resume = std::move(resume);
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
    core->waiting.push_back(std::move(waiter));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Place>)>(
      initiation, asio::use_awaitable, core_, patience);
}

const WorkLane::Options& WorkLane::options() const { return core_->options; }

std::size_t WorkLane::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

std::size_t WorkLane::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->waiting.size();
}

}  // namespace quorlan_mcp::common
