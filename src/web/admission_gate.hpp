#pragma once
// A bound on calls in flight whose waiters hold no thread: up to `limit` callers hold
// a place at once; a caller beyond waits, as a suspended coroutine, for a place to
// come free, in FIFO order, each until its own deadline.
//
//   auto place = co_await gate->enter(std::chrono::seconds(10));
//   if (!place) co_return too_busy();  // no place came free in time
//   co_await call();                   // the place is given back when it goes
//
// Safe to share between threads and event loops. Made with std::make_shared: a
// waiter's timer keeps the gate alive until it has run.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/task.hpp"

namespace quorlan_mcp::web {

class AdmissionGate : public std::enable_shared_from_this<AdmissionGate> {
 public:
  // A place held; given back (to the longest waiting caller, if any) when it goes.
  class Place {
   public:
    explicit Place(std::shared_ptr<AdmissionGate> gate) : gate_(std::move(gate)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (gate_) gate_->give_back();
    }

   private:
    std::shared_ptr<AdmissionGate> gate_;
  };

  // At least one place.
  explicit AdmissionGate(std::size_t limit);

  // A place at once while there is one; otherwise waits for one at most `wait`,
  // resuming on the caller's own executor. Nothing when none came free in time.
  common::Task<std::optional<Place>> enter(std::chrono::milliseconds wait);

  // Places held now, callers waiting for one.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  void give_back();
  // Takes a waiter still queued out of the queue; resumes it with nothing when
  // `answer`, drops it otherwise.
  void expire(const std::shared_ptr<Waiter>& waiter, bool answer);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace quorlan_mcp::web
