#pragma once
// How fast a transfer moves: the bytes it moved over a recent window, kept in four
// slots that age as time passes. Not thread-safe: its owner keeps it under a lock.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorlan_mcp::common {

class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  void restart(Clock::time_point now) {
    slots_.fill(0);
    slot_start_ = now;
  }
  void add(Clock::time_point now, Clock::duration window, std::size_t bytes) {
    advance(now, window);
    slots_[current_] += bytes;
  }
  // Bytes a second over the last window, or since `since` when that is shorter.
  double rate(Clock::time_point now, Clock::duration window, Clock::time_point since) {
    advance(now, window);
    std::size_t sum = 0;
    for (const std::size_t slot : slots_) sum += slot;
    const auto covered = std::min<Clock::duration>(window / kSlots * (kSlots - 1) + (now - slot_start_), now - since);
    const double seconds = std::max(std::chrono::duration<double>(covered).count(), 1e-3);
    return static_cast<double>(sum) / seconds;
  }

 private:
  static constexpr std::size_t kSlots = 4;
  void advance(Clock::time_point now, Clock::duration window) {
    const auto slot = std::max<Clock::duration>(window / kSlots, std::chrono::milliseconds(1));
    const auto steps = (now - slot_start_) / slot;
    if (steps <= 0) return;
    for (std::int64_t i = 0; i < std::min<std::int64_t>(steps, static_cast<std::int64_t>(kSlots)); ++i) {
      current_ = (current_ + 1) % kSlots;
      slots_[current_] = 0;
    }
    slot_start_ += steps * slot;
  }
  std::array<std::size_t, kSlots> slots_{};
  std::size_t current_ = 0;
  Clock::time_point slot_start_{};
};

}  // namespace quorlan_mcp::common
