#pragma once
// Where a connection is in its life and when it last made progress, as the table of
// connections reads it from another thread (server internals). The connection's own
// loop moves it; the table only reads it and claims it for closing.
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
    Handler,  // the server works on the request (an open event stream included)
    Writing,  // writing an answer
    Closing,  // claimed by the table, or ending
  };

  // A useful rate: this many bytes within a second. A step at that rate counts as
  // moving for kMovingFor after it.
  static constexpr std::size_t kUsefulBytes = 64 * 1024;
  static constexpr std::chrono::milliseconds kMovingFor{2000};

  explicit Standing(Clock::time_point accepted) : settled_(ticks(accepted)), word_(pack(Phase::Waiting, 0)) {}

  // The connection's side (its own loop).

  // Enters `phase`; false once claimed (the phase stays Closing).
  bool enter(Phase phase) {
    std::uint64_t word = word_.load();
    while (phase_of(word) != Phase::Closing)
      if (word_.compare_exchange_weak(word, pack(phase, moved_of(word)))) return true;
    return false;
  }
  // An exchange completed (its answer has gone): judged from now on, waiting again.
  bool settle(Clock::time_point now) {
    settled_.store(ticks(now));
    return enter(Phase::Waiting);
  }
  // It moved at a useful rate just now.
  void moving(Clock::time_point now) {
    std::uint64_t word = word_.load();
    while (phase_of(word) != Phase::Closing)
      if (word_.compare_exchange_weak(word, pack(phase_of(word), ms(now)))) return;
  }
  Phase phase() const { return phase_of(word_.load()); }

  // The table's side (any thread).

  struct Seen {
    std::uint64_t word;
    std::int64_t settled;  // ticks of its last completed exchange, or its accept
  };
  Seen seen() const {
    const std::uint64_t word = word_.load();
    return {word, settled_.load()};
  }
  // Whether what was seen may be closed to make room at `now`: neither with the
  // handler nor closing, nor moving a body or answer at a useful rate.
  static bool closable(const Seen& seen, Clock::time_point now) {
    const Phase phase = phase_of(seen.word);
    if (phase == Phase::Handler || phase == Phase::Closing) return false;
    if (phase == Phase::Waiting || phase == Phase::Head) return true;
    const std::uint64_t moved = moved_of(seen.word);
    return moved == 0 || ms(now) > moved + static_cast<std::uint64_t>(kMovingFor.count());
  }
  // Marks it Closing when it stands as it was seen: false when it has moved, settled
  // or changed phase since. The caller then aborts it.
  bool claim(const Seen& seen) {
    if (settled_.load() != seen.settled) return false;
    std::uint64_t word = seen.word;
    return word_.compare_exchange_strong(word, pack(Phase::Closing, moved_of(seen.word)));
  }

 private:
  static std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  static std::uint64_t ms(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  }
  // The phase in the low byte, the millisecond of the last useful step above it.
  static std::uint64_t pack(Phase phase, std::uint64_t moved) {
    return moved << 8 | static_cast<std::uint64_t>(phase);
  }
  static Phase phase_of(std::uint64_t word) { return static_cast<Phase>(word & 0xff); }
  static std::uint64_t moved_of(std::uint64_t word) { return word >> 8; }

  std::atomic<std::int64_t> settled_;
  std::atomic<std::uint64_t> word_;
};

// Whether a transfer moves at a useful rate: it tells once per kUsefulBytes that came
// within a second (the connection's own loop).
class RateWatch {
 public:
  void restart(Standing::Clock::time_point now) {
    start_ = now;
    bytes_ = 0;
  }
  bool add(std::size_t bytes, Standing::Clock::time_point now) {
    bytes_ += bytes;
    const bool in_time = now - start_ <= std::chrono::seconds(1);
    if (bytes_ >= Standing::kUsefulBytes || !in_time) {
      restart(now);
      return in_time;
    }
    return false;
  }

 private:
  Standing::Clock::time_point start_{};
  std::size_t bytes_ = 0;
};

}  // namespace quorlan_mcp::web::http::detail
