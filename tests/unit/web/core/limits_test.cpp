// The connection cap derived from the descriptor limit, and the throttle that keeps a
// burst of accept failures to one warning line a second.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "web/http/descriptor_limit.hpp"
#include "web/http/log_throttle.hpp"

namespace quorlan_mcp::web::http {
namespace {

using namespace std::chrono_literals;

TEST(ConnectionCap, KeepsAReserveAndStaysWithinBounds) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t cap;
  };
  const std::vector<Case> cases = {
      {0, 1},                          // unknown: still one connection
      {1, 1},       {100, 50},         // too few for the fixed reserve: half
      {128, 64},                       // the fixed reserve of 64
      {1024, 768},                     // a quarter kept back
      {21844, 16383},                  // a quarter kept back, just below the maximum
      {21845, kMaxConnections},        // just at the maximum
      {1048576, kMaxConnections},      // never above the maximum
      {UINT64_MAX, kMaxConnections},   // unlimited
  };
  for (const auto& c : cases) EXPECT_EQ(connection_cap(c.descriptors), c.cap) << c.descriptors << " descriptors";
}

TEST(DescriptorLimit, RaisingLeavesTheSoftLimitAtLeastWhereItWas) {
  const std::uint64_t before = descriptor_limit();
  const std::uint64_t after = raise_descriptor_limit();
  EXPECT_GT(before, 0u);
  EXPECT_GE(after, before);
  EXPECT_EQ(after, descriptor_limit());
}

TEST(LogThrottle, OneLineAnIntervalWithTheCountHeldBack) {
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    std::optional<std::size_t> admitted;
  };
  const std::vector<Step> steps = {
      {0ms, 0},              // the first is written
      {1ms, std::nullopt},   // a burst inside the interval is held back
      {500ms, std::nullopt},
      {999ms, std::nullopt},
      {1000ms, 3},           // an interval later: written with the three held back
      {1500ms, std::nullopt},
      {5000ms, 1},           // a quiet spell: the next one is written at once
      {6000ms, 0},
  };
  LogThrottle throttle(1s);
  for (const auto& step : steps) EXPECT_EQ(throttle.admit(t0 + step.at), step.admitted) << "at " << step.at.count() << "ms";
}

}  // namespace
}  // namespace quorlan_mcp::web::http
