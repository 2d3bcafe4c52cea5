#pragma once
// A bounded executor for work that waits on other services (the tracker, Ostrum):
// up to `max_in_flight` jobs run at once, each on a thread of its own, so a job that
// blocks holds only its own thread. Beyond that, jobs wait in a FIFO queue of
// `max_queued` places; a submission that finds the queue full is refused at once.
// Threads start on demand and end after `idle_time` without work. A queued job whose
// caller no longer wants it (asked when its turn comes) is dropped, never run.
//
//   WorkLane lane({.max_in_flight = 512, .max_queued = 1024});
//   if (!lane.try_submit({.run = [] { call_tracker(); }})) answer_busy();
//
// The destructor drops the queued jobs, lets the running ones finish and joins every
// thread. Safe to share between threads.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorlan_mcp::common {

class WorkLane {
 public:
  struct Options {
    std::size_t max_in_flight = 512;
    std::size_t max_queued = 1024;
    std::chrono::milliseconds idle_time{30'000};
  };

  struct Job {
    std::move_only_function<void()> run = {};
    // Asked on the lane's thread when the job's turn comes; false drops it. Empty:
    // always wanted.
    std::move_only_function<bool()> wanted = {};
    // Called in place of `run` for a job that is dropped (not wanted, or the lane
    // ended first). May be empty.
    std::move_only_function<void()> dropped = {};
  };

  WorkLane();
  explicit WorkLane(Options options);
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // Starts the job, or queues it behind the running ones; false (the job discarded
  // without a call) when the queue is full. Never blocks on the jobs.
  bool try_submit(Job job);

  const Options& options() const;
  // Jobs running now, jobs waiting for their turn, threads alive.
  std::size_t running() const;
  std::size_t queued() const;
  std::size_t threads() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quorlan_mcp::common
