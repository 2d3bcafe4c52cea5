#pragma once
// The handler of a queued waiter's deadline timer, shared by the asynchronous bounds
// (WorkLane, MemoryBudget). Run, it ends the wait with nothing when the waiter is still
// queued; dropped unrun (its event loop ended), it takes the waiter out of the queue
// without resuming it. `Expire` is called once, with true when the timer ran.
#include <optional>
#include <utility>

#include <boost/system/error_code.hpp>

namespace quorlan_mcp::common {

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

}  // namespace quorlan_mcp::common
