#pragma once
// The bound on work that waits on other services (the tracker, Ostrum): up to
// `max_in_flight` pieces of work hold a place at once; beyond that, callers wait for
// a place in a FIFO queue of `max_queued`, each at most until its own deadline when
// it gives one; a caller that finds the queue full is refused at once. Waiting holds
// no thread: the caller is a suspended coroutine. A waiter whose event loop ends
// leaves the queue; so does one whose wait is cancelled (it gets nothing, at once).
//
//   auto place = co_await lane.enter();
//   if (!place) co_return busy();          // the queue is full
//   if (!still_wanted()) co_return;        // the caller left while it waited
//   co_await call_tracker();               // the place is given back when it goes
//
// Safe to share between threads and event loops.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "common/task.hpp"

namespace quorlan_mcp::common {

class WorkLane {
  struct Core;

 public:
  struct Options {
    std::size_t max_in_flight = 512;  // at least one
    std::size_t max_queued = 1024;
  };

  // A place held; given back (to the next waiting caller, if any) when it goes.
  class Place {
   public:
    explicit Place(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    std::shared_ptr<Core> core_;
  };

  WorkLane();
  explicit WorkLane(Options options);
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // A place at once while there is one; otherwise waits in the queue (at most
  // `patience` when given), resuming on the caller's own executor. Nothing, at once,
  // when the queue is full, when no place came free in time, or when the caller's
  // cancellation slot fired while it waited.
  Task<std::optional<Place>> enter(std::optional<std::chrono::milliseconds> patience = std::nullopt);

  const Options& options() const;
  // Places held now, callers waiting for one.
  std::size_t running() const;
  std::size_t queued() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorlan_mcp::common
