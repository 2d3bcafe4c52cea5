#pragma once
// The bound on work that waits on other services (the tracker, Ostrum), shared fairly
// between owners (the users calling): up to `max_in_flight` pieces of work hold a
// place at once; beyond that, callers wait for a place in a queue of `max_queued`,
// each at most until its own deadline when it gives one; a caller the queue has no
// room for is refused at once. Waiting holds no thread: the caller is a suspended
// coroutine. A waiter whose event loop ends leaves the queue; so does one whose wait
// is cancelled (it gets nothing, at once).
//
// Fairness. A quarter of the places (rounded down) is kept for owners that hold none:
// an owner that holds places may take one more only while fewer than the other three
// quarters (the shared places, 384 of 512) are held in all; an owner that holds none
// takes any free place. So an owner alone holds at most the shared places, owners
// together too apart from the first place of each, and an owner that comes while
// others fill the lane starts at once as long as the kept places last. Each owner
// waits in a FIFO queue of its own; a place that comes free goes to the owners with
// waiters in turn (round robin) among those that may take it, passing over an owner
// that holds half of the shared places or more for one that holds less.
// The queue: an owner may add waiters while it has fewer than `max_queued / (n + 1)`
// (rounded up), n being the owners with waiters, itself counted, and while the whole
// queue holds fewer than `max_queued`: alone, half of it; with one other, a third. So
// one or two owners filling their shares leave room for another. Waiters queued while
// the share was larger stay; the owner adds none until it is under its share again.
// A lane of one owner (`one_owner`) keeps nothing back: no kept places, and a share
// of `max_queued / n`, so its owner alone may fill the queue.
//
//   auto place = co_await lane.enter(owner);
//   if (!place) co_return busy();          // no room in the queue
//   if (!still_wanted()) co_return;        // the caller left while it waited
//   co_await call_tracker();               // the place is given back when it goes
//
// Safe to share between threads and event loops.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/task.hpp"

namespace quorlan_mcp::common {

class WorkLane {
  struct Core;
  struct Owner;

 public:
  struct Options {
    std::size_t max_in_flight = 512;  // at least one
    std::size_t max_queued = 1024;
    // Served for one owner only (the callers of `enter()` without one): nothing is
    // kept back for owners that come later.
    bool one_owner = false;
  };

  // A place held; given back (to the next waiting caller, if any) when it goes.
  class Place {
   public:
    Place(std::shared_ptr<Core> core, Owner* owner) : core_(std::move(core)), owner_(owner) {}
    Place(Place&&) noexcept;
    Place& operator=(Place&&) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

   private:
    std::shared_ptr<Core> core_;
    Owner* owner_ = nullptr;  // lives in the core while it holds places
  };

  WorkLane();
  explicit WorkLane(Options options);
  ~WorkLane();
  WorkLane(const WorkLane&) = delete;
  WorkLane& operator=(const WorkLane&) = delete;

  // A place for `owner` at once while there is one; otherwise waits in the owner's
  // queue (at most `patience` when given), resuming on the caller's own executor.
  // Nothing, at once, when the queue has no room for the owner, when no place came
  // free in time, or when the caller's cancellation slot fired while it waited.
  Task<std::optional<Place>> enter(std::string owner, std::optional<std::chrono::milliseconds> patience = std::nullopt);
  // The same for a lane of one owner (`one_owner`), which may use it all.
  Task<std::optional<Place>> enter(std::optional<std::chrono::milliseconds> patience = std::nullopt);

  const Options& options() const;
  // Places held now, callers waiting for one: in all, and of one owner.
  std::size_t running() const;
  std::size_t queued() const;
  std::size_t running(std::string_view owner) const;
  std::size_t queued(std::string_view owner) const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace quorlan_mcp::common
