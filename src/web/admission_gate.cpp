#include "web/admission_gate.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::web {

namespace asio = boost::asio;

struct AdmissionGate::Waiter {
  explicit Waiter(asio::any_io_executor executor) : deadline(std::move(executor)) {}

  // On the caller's executor.
  asio::steady_timer deadline;
  // Resumes the caller, on its executor, with the place handed over or with nothing.
  // Empty once taken, by a place coming free or by the deadline.
  std::move_only_function<void(std::optional<Place>)> resume;
};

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

AdmissionGate::AdmissionGate(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

common::Task<std::optional<AdmissionGate::Place>> AdmissionGate::enter(std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(mutex_);
    if (running_ < limit_) {
      ++running_;
      co_return Place(shared_from_this());
    }
  }
  auto initiation = [](auto handler, std::shared_ptr<AdmissionGate> gate, std::chrono::milliseconds patience) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto waiter = std::make_shared<Waiter>(asio::get_associated_executor(handler));
    std::move_only_function<void(std::optional<Place>)> resume =
        [handler = std::move(handler), home = std::move(home)](std::optional<Place> place) mutable {
          asio::post(home, [handler = std::move(handler), place = std::move(place)]() mutable {
            std::move(handler)(std::move(place));
          });
        };
    std::unique_lock lock(gate->mutex_);
    // A place may have come free since the first look.
    if (gate->running_ < gate->limit_) {
      ++gate->running_;
      lock.unlock();
      resume(std::optional<Place>(std::in_place, std::move(gate)));
      return;
    }
    waiter->resume = std::move(resume);
    waiter->deadline.expires_after(patience);
    waiter->deadline.async_wait(DeadlineHandler([gate, waiter](bool answer) { gate->expire(waiter, answer); }));
    gate->waiting_.push_back(std::move(waiter));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Place>)>(
      initiation, asio::use_awaitable, shared_from_this(), wait);
}

void AdmissionGate::give_back() {
  std::shared_ptr<Waiter> next;
  std::move_only_function<void(std::optional<Place>)> resume;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    resume = std::exchange(next->resume, nullptr);
  }
  // The timer belongs to the waiter's executor: stopped there.
  asio::post(next->deadline.get_executor(), [next] { next->deadline.cancel(); });
  resume(std::optional<Place>(std::in_place, shared_from_this()));
}

void AdmissionGate::expire(const std::shared_ptr<Waiter>& waiter, bool answer) {
  std::move_only_function<void(std::optional<Place>)> resume;
  {
    std::lock_guard lock(mutex_);
    if (!waiter->resume) return;  // a place was handed over first
    resume = std::exchange(waiter->resume, nullptr);
    std::erase(waiting_, waiter);
  }
  if (answer) resume(std::nullopt);
}

std::size_t AdmissionGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t AdmissionGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace quorlan_mcp::web
