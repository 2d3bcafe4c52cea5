#pragma once
// Lets a repeated warning through at most once per interval and counts the ones held
// back in between, so that a burst of the same failure writes a line a second, not a
// line per failure. Not thread-safe: one owner (a strand) uses it.
#include <chrono>
#include <cstddef>
#include <optional>

namespace quorlan_mcp::web::http {

class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogThrottle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval) {}

  // nullopt: hold this occurrence back. Otherwise write it, with the number of
  // occurrences held back since the last one written.
  std::optional<std::size_t> admit(Clock::time_point now);

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::size_t held_back_ = 0;
};

}  // namespace quorlan_mcp::web::http
