/*
 * Coalesces concurrent refreshes per user. The first caller registers a Flight in the map and runs
 * lead without the lock; later callers of that user find the Flight and wait on its condition
 * variable. A Landing guard finishes the flight on every exit, and waiters then get its failure or
 * run follow. All map and Flight state is guarded by the one mutex.
 */
#include "web/refresh_flights.hpp"

#include <utility>

namespace quorlan_mcp::web {

// Ends the leader's flight on every way out of `lead`, a throw included: records the
// outcome, removes the user's entry and wakes the waiting calls.
class RefreshFlights::Landing {
 public:
  Landing(RefreshFlights& flights, std::int64_t user_id, std::shared_ptr<Flight> flight)
      : flights_(flights), user_id_(user_id), flight_(std::move(flight)) {}
  Landing(const Landing&) = delete;
  Landing& operator=(const Landing&) = delete;
  ~Landing() {
    {
      std::lock_guard lock(flights_.mutex_);
      flight_->done = true;
      // failure_ starts as a placeholder error, so if lead throws before record, the waiters still
      // get a failure, never a false success.
      if (!succeeded_) flight_->failure = std::move(failure_);
      // Erased before waking the waiters, so a call arriving after landing starts a fresh flight.
      flights_.flights_.erase(user_id_);
    }
    // Waiters hold their own shared_ptr, so the Flight outlives its erasure from the map.
    flight_->landed.notify_all();
  }

  void record(const common::Result<std::string>& result) {
    succeeded_ = result.has_value();
    if (!succeeded_) failure_ = result.error();
  }

 private:
  RefreshFlights& flights_;
  std::int64_t user_id_;
  std::shared_ptr<Flight> flight_;
  bool succeeded_ = false;
  common::Error failure_{"refresh ended without an outcome"};
};

common::Result<std::string> RefreshFlights::run(std::int64_t user_id, const Step& lead, const Step& follow) {
  std::unique_lock lock(mutex_);
  const auto running = flights_.find(user_id);
  if (running == flights_.end()) {
    auto flight = std::make_shared<Flight>();
    flights_.emplace(user_id, flight);
    // The guard exists before the unlock, so the entry is cleared even if lead throws.
    Landing landing(*this, user_id, std::move(flight));
    lock.unlock();
    auto result = lead();
    landing.record(result);
    return result;
  }
  const std::shared_ptr<Flight> flight = running->second;
  // The predicate guards against spurious wake-ups; the wait releases the lock while blocked.
  flight->landed.wait(lock, [&] { return flight->done; });
  if (flight->failure) return std::unexpected(*flight->failure);
  lock.unlock();
  // follow runs unlocked, so other users' refreshes are not held up.
  return follow();
}

std::size_t RefreshFlights::size() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

}  // namespace quorlan_mcp::web
