/*
 * Admits the first occurrence and any occurring a full interval after the last one admitted; the
 * rest only increase the held-back count.
 */
#include "web/http/log_throttle.hpp"

namespace quorlan_mcp::web::http {

std::optional<std::size_t> LogThrottle::admit(Clock::time_point now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  const std::size_t held = held_back_;
  held_back_ = 0;
  return held;
}

}  // namespace quorlan_mcp::web::http
