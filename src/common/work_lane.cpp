#include "common/work_lane.hpp"

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorlan_mcp::common {

namespace asio = boost::asio;

struct WorkLane::Core : std::enable_shared_from_this<Core> {
  explicit Core(Options o) : options(o) {}

  // Hands the place over to the longest waiting caller, or frees it.
  void give_back() {
    std::move_only_function<void(std::shared_ptr<Core>)> next;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) {
        --running;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
    }
    next(shared_from_this());
  }

  const Options options;
  mutable std::mutex mutex;
  std::size_t running = 0;
  // Each resumes its caller, on the caller's executor, holding the place it is given.
  std::deque<std::move_only_function<void(std::shared_ptr<Core>)>> waiting;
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

Task<std::optional<WorkLane::Place>> WorkLane::enter() {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->running < core_->options.max_in_flight) {
      ++core_->running;
      co_return Place(core_);
    }
    if (core_->waiting.size() >= core_->options.max_queued) co_return std::nullopt;
  }
  auto initiation = [](auto handler, std::shared_ptr<Core> core) {
    auto home = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto answer = [](auto done, auto target, std::optional<Place> place) {
      asio::post(target, [done = std::move(done), place = std::move(place)]() mutable {
        std::move(done)(std::move(place));
      });
    };
    std::unique_lock lock(core->mutex);
    // A place may have come free since the first look, or the queue filled up.
    if (core->running < core->options.max_in_flight) {
      ++core->running;
      lock.unlock();
      answer(std::move(handler), std::move(home), std::optional<Place>(std::in_place, std::move(core)));
    } else if (core->waiting.size() >= core->options.max_queued) {
      lock.unlock();
      answer(std::move(handler), std::move(home), std::nullopt);
    } else {
      core->waiting.push_back([answer, handler = std::move(handler), home = std::move(home)](
                                  std::shared_ptr<Core> granted) mutable {
        answer(std::move(handler), std::move(home), std::optional<Place>(std::in_place, std::move(granted)));
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Place>)>(
      initiation, asio::use_awaitable, core_);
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
