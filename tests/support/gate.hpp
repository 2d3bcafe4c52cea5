#pragma once
// Holds the tool calls that pass it until the test releases them (at most 5 s), and
// counts those that came.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quorlan_test {

class Gate {
 public:
  // Waits until released; `then` runs under the gate's lock once it is open.
  void pass(const std::function<void()>& then = {}) {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return open_; });
    if (then) then();
  }
  // True once `count` calls have come to the gate.
  bool wait_entered(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return entered_ >= count; });
  }
  // Calls that came to the gate so far.
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  // Runs `fn` under the gate's lock (to read what `then` recorded).
  void with_lock(const std::function<void()>& fn) {
    std::lock_guard lock(mutex_);
    fn();
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace quorlan_test
