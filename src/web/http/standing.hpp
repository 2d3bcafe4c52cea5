#pragma once
// Where a connection is in its life and how it progresses, as the table of connections
// reads it from another thread (server internals). The connection's own loop moves
// it; the table only reads it and claims it for closing.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorlan_mcp::web::http::detail {

class Standing {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase : std::uint8_t {
    Waiting,  // for a request: new, or kept alive after an answer
    Head,     // reading a request head
    Body,     // reading a request body
    Handler,  // the server works on the request
    Writing,  // writing an answer
    Closing,  // claimed by the table, or ending
  };

  // A transfer (a body read, an answer written) moves at a useful rate when it moved
  // this many bytes a second on average over its window: the last kWindow, or the time
  // since it started when that is shorter (a second at least). An average, so that a
  // burst now and then does not count as moving, and an answer whose writes complete
  // in bursts (once the socket's buffers are full) is not judged by a quiet moment.
  static constexpr std::size_t kUsefulRate = 64 * 1024;
  static constexpr std::chrono::milliseconds kSlot{2000};
  static constexpr std::size_t kSlots = 8;
  static constexpr std::chrono::milliseconds kWindow = kSlot * kSlots;

  explicit Standing(Clock::time_point accepted) : settled_(ticks(accepted)), word_(pack(Phase::Waiting, 0)) {}

  // The connection's side (its own loop).

  // Enters `phase`; false once claimed (the phase stays Closing).
  bool enter(Phase phase) {
    std::uint64_t word = word_.load();
    while (phase_of(word) != Phase::Closing)
      if (word_.compare_exchange_weak(word, (word & ~kPhaseMask) | static_cast<std::uint64_t>(phase))) return true;
    return false;
  }
  // An exchange completed (its answer has gone): judged from now on, waiting again,
  // no event stream.
  bool settle(Clock::time_point now) {
    settled_.store(ticks(now));
    std::uint64_t word = word_.load();
    while (phase_of(word) != Phase::Closing)
      if (word_.compare_exchange_weak(word, pack(Phase::Waiting, 0))) return true;
    return false;
  }
  // A transfer starts: its rate counts from now.
  void start_transfer(Clock::time_point now) {
    for (auto& slot : slots_) slot.store(0, std::memory_order_relaxed);
    started_.store(ms(now), std::memory_order_relaxed);
  }
  // It moved `bytes` just now.
  void moved(std::size_t bytes, Clock::time_point now) {
    const std::uint64_t slot = ms(now) / static_cast<std::uint64_t>(kSlot.count());
    auto& held = slots_[slot % kSlots];
    const std::uint64_t seen = held.load(std::memory_order_relaxed);
    const std::uint64_t count = (seen >> kSlotBits) == (slot & kSlotMask) ? (seen & kBytesMask) : 0;
    const std::uint64_t total = std::min<std::uint64_t>(count + bytes, kBytesMask);
    held.store((slot & kSlotMask) << kSlotBits | total, std::memory_order_relaxed);
  }
  // Its answer is an event stream: no transfer, closed only when nothing else may be.
  void event_stream(Clock::time_point now) {
    std::uint64_t word = word_.load();
    while (phase_of(word) != Phase::Closing)
      if (word_.compare_exchange_weak(word, pack(phase_of(word), ms(now)) | kStreamBit)) return;
  }
  // The account the connection's requests are signed in to (0: none).
  void account(std::uint64_t id) { account_.store(id, std::memory_order_relaxed); }
  Phase phase() const { return phase_of(word_.load()); }

  // The table's side (any thread).

  struct Seen {
    std::uint64_t word;
    std::int64_t settled;  // ticks of its last completed exchange, or its accept
  };
  Seen seen() const { return {word_.load(), settled_.load()}; }
  static bool is_stream(const Seen& seen) { return (seen.word & kStreamBit) != 0; }
  // When its event stream started, in milliseconds of the clock.
  static std::uint64_t stream_started(const Seen& seen) { return seen.word >> kStampShift; }
  std::uint64_t account() const { return account_.load(std::memory_order_relaxed); }

  // Bytes a second, averaged over the transfer's window ending at `now`.
  std::uint64_t rate(Clock::time_point now) const {
    const std::uint64_t at = ms(now);
    const std::uint64_t slot = at / static_cast<std::uint64_t>(kSlot.count());
    std::uint64_t bytes = 0;
    for (const auto& held : slots_) {
      const std::uint64_t seen = held.load(std::memory_order_relaxed);
      // Slots of the last kSlots slot numbers (the current one included).
      if (((slot - (seen >> kSlotBits)) & kSlotMask) < kSlots) bytes += seen & kBytesMask;
    }
    const std::uint64_t window = static_cast<std::uint64_t>(kWindow.count());
    const std::uint64_t since = at - std::min(at, started_.load(std::memory_order_relaxed));
    const std::uint64_t span = std::clamp<std::uint64_t>(since, 1000, window);
    return bytes * 1000 / span;
  }

  // Whether what was seen may be closed to make room at `now`: neither with the
  // handler, an event stream nor closing, nor a transfer moving at a useful rate.
  bool closable(const Seen& seen, Clock::time_point now) const {
    if (is_stream(seen)) return false;
    const Phase phase = phase_of(seen.word);
    if (phase == Phase::Handler || phase == Phase::Closing) return false;
    if (phase == Phase::Waiting || phase == Phase::Head) return true;
    return rate(now) < kUsefulRate;
  }
  // Marks it Closing when it stands as it was seen: false when it has settled or
  // changed phase since. The caller then aborts it.
  bool claim(const Seen& seen) {
    if (settled_.load() != seen.settled) return false;
    std::uint64_t word = seen.word;
    return word_.compare_exchange_strong(word, (seen.word & ~kPhaseMask) | static_cast<std::uint64_t>(Phase::Closing));
  }

 private:
  // The word: the phase in the low bits, the event-stream bit, and above them the
  // millisecond its event stream started.
  static constexpr std::uint64_t kPhaseMask = 0x7;
  static constexpr std::uint64_t kStreamBit = 0x8;
  static constexpr int kStampShift = 8;
  // A slot: its slot number (low bits) above the bytes moved in it.
  static constexpr int kSlotBits = 40;
  static constexpr std::uint64_t kBytesMask = (std::uint64_t{1} << kSlotBits) - 1;
  static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << (64 - kSlotBits)) - 1;

  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static std::uint64_t ms(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }
  static std::uint64_t pack(Phase phase, std::uint64_t stamp) {
    return stamp << kStampShift | static_cast<std::uint64_t>(phase);
  }
  static Phase phase_of(std::uint64_t word) { return static_cast<Phase>(word & kPhaseMask); }

  std::atomic<std::int64_t> settled_;
  std::atomic<std::uint64_t> word_;
  std::atomic<std::uint64_t> account_{0};
  std::atomic<std::uint64_t> started_{0};  // ms of the transfer's start
  std::array<std::atomic<std::uint64_t>, kSlots> slots_{};
};

}  // namespace quorlan_mcp::web::http::detail
