#include "common/work_lane.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace quorlan_mcp::common {
namespace {

constexpr const char* kTarget = "quorlan_mcp::lane";

void call_guarded(std::move_only_function<void()>& function, const char* what) {
  if (!function) return;
  try {
    function();
  } catch (const std::exception& e) {
    QN_ERROR(kTarget, what, {"error", e.what()});
  } catch (...) {
    QN_ERROR(kTarget, what, {"error", "unknown exception"});
  }
}

bool wanted(WorkLane::Job& job) {
  if (!job.wanted) return true;
  try {
    return job.wanted();
  } catch (...) {
    return false;
  }
}

}  // namespace

// The state the worker threads share with the lane; each worker holds it too, so a
// lane whose last owner lets go on one of its own threads stays valid until that
// thread is done.
struct WorkLane::Core : std::enable_shared_from_this<Core> {
  explicit Core(Options o) : options(o) {}

  const Options options;
  mutable std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  std::deque<Job> queue;        // jobs not taken by a thread yet, oldest first
  std::size_t running = 0;      // jobs taken and not finished
  std::size_t idle = 0;         // threads waiting for a job
  std::list<std::thread> live;  // every thread that has not ended its loop
  std::vector<std::thread> ended;  // threads past their loop, to be joined
  bool stopping = false;

  // Starts a thread; the caller holds the lock.
  void start_thread() {
    auto self = live.emplace(live.end());
    *self = std::thread([core = shared_from_this(), self] { core->work(self); });
  }

  void work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex);
    while (true) {
      if (queue.empty() && !stopping) {
        ++idle;
        work_ready.wait_for(lock, options.idle_time, [&] { return stopping || !queue.empty(); });
        --idle;
      }
      if (stopping || queue.empty()) break;
      Job job = std::move(queue.front());
      queue.pop_front();
      ++running;
      lock.unlock();
      if (wanted(job))
        call_guarded(job.run, "a lane job failed");
      else
        call_guarded(job.dropped, "dropping a lane job failed");
      job = Job{};  // the job's captures go before the count drops
      lock.lock();
      --running;
    }
    ended.push_back(std::move(*self));
    live.erase(self);
    thread_ended.notify_all();
  }

  // Threads that have left their loop, to be joined outside the lock.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> out;
    std::lock_guard lock(mutex);
    out.swap(ended);
    return out;
  }
};

WorkLane::WorkLane() : WorkLane(Options{}) {}

WorkLane::WorkLane(Options options) : core_(std::make_shared<Core>(options)) {}

WorkLane::~WorkLane() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
    dropped.swap(core_->queue);
  }
  core_->work_ready.notify_all();
  for (auto& job : dropped) call_guarded(job.dropped, "dropping a lane job failed");
  dropped.clear();

  // Ended on one of its own threads (a job held the last owner): that thread is left
  // to finish by itself; it holds the core.
  const auto me = std::this_thread::get_id();
  std::unique_lock lock(core_->mutex);
  auto others_gone = [&] {
    for (const auto& thread : core_->live)
      if (thread.get_id() != me) return false;
    return true;
  };
  core_->thread_ended.wait(lock, others_gone);
  for (auto& thread : core_->live) thread.detach();  // at most the calling one
  std::vector<std::thread> ended;
  ended.swap(core_->ended);
  lock.unlock();
  for (auto& thread : ended)
    if (thread.get_id() != me) thread.join();
    else thread.detach();
}

bool WorkLane::try_submit(Job job) {
  auto reap = core_->take_ended();
  for (auto& thread : reap) thread.join();  // past their loop: a few instructions from their end
  Core& core = *core_;
  {
    std::lock_guard lock(core.mutex);
    if (core.stopping) return false;
    if (core.running + core.queue.size() >= core.options.max_in_flight + core.options.max_queued) return false;
    core.queue.push_back(std::move(job));
    // More jobs waiting than threads free to take them: one more thread, within the bound.
    if (core.queue.size() > core.idle && core.live.size() < core.options.max_in_flight) core.start_thread();
  }
  core.work_ready.notify_one();
  return true;
}

const WorkLane::Options& WorkLane::options() const { return core_->options; }

std::size_t WorkLane::running() const {
  std::lock_guard lock(core_->mutex);
  return core_->running;
}

std::size_t WorkLane::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

std::size_t WorkLane::threads() const {
  std::lock_guard lock(core_->mutex);
  return core_->live.size();
}

}  // namespace quorlan_mcp::common
