// The per-address token bucket of /register, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "web/rate_limiter.hpp"

namespace quorlan_mcp::web {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

class RateLimiterTest : public ::testing::Test {
 protected:
  RateLimiter make(RateLimiter::Settings settings) {
    return RateLimiter(settings, [now = now_] { return *now; });
  }
  void advance(std::chrono::steady_clock::duration by) { *now_ += by; }

  // Takes `n` tokens; true when every one was allowed.
  static bool take_all(RateLimiter& limiter, std::string_view key, int n) {
    for (int i = 0; i < n; ++i)
      if (!limiter.take(key).allowed) return false;
    return true;
  }

  std::shared_ptr<Time> now_ = std::make_shared<Time>(std::chrono::steady_clock::time_point{} + 1000s);
};

TEST_F(RateLimiterTest, BurstThenRefusedWithTheWaitOtherKeysUntouched) {
  RateLimiter limiter = make({.burst = 60, .per_second = 2, .max_keys = 100});
  EXPECT_TRUE(take_all(limiter, "10.0.0.1", 60));
  const auto refused = limiter.take("10.0.0.1");
  EXPECT_FALSE(refused.allowed);
  EXPECT_EQ(refused.retry_after, 1s);
  EXPECT_TRUE(take_all(limiter, "10.0.0.2", 60));
  EXPECT_FALSE(limiter.take("10.0.0.1").allowed);  // a refusal takes nothing but gives nothing back
}

TEST_F(RateLimiterTest, TokensComeBackWithTime) {
  RateLimiter limiter = make({.burst = 3, .per_second = 2, .max_keys = 100});
  EXPECT_TRUE(take_all(limiter, "a", 3));
  EXPECT_FALSE(limiter.take("a").allowed);
  advance(499ms);
  EXPECT_FALSE(limiter.take("a").allowed);
  advance(1ms);
  EXPECT_TRUE(limiter.take("a").allowed);   // half a second: one token
  EXPECT_FALSE(limiter.take("a").allowed);
  advance(1h);
  EXPECT_TRUE(take_all(limiter, "a", 3));  // never more than the burst
  EXPECT_FALSE(limiter.take("a").allowed);
}

TEST_F(RateLimiterTest, RetryAfterRoundsTheWaitUp) {
  RateLimiter slow = make({.burst = 1, .per_second = 0.1, .max_keys = 100});
  EXPECT_TRUE(slow.take("a").allowed);
  EXPECT_EQ(slow.take("a").retry_after, 10s);
  advance(2500ms);
  EXPECT_EQ(slow.take("a").retry_after, 8s);
}

TEST_F(RateLimiterTest, IdleKeysAreForgottenOnceFull) {
  RateLimiter limiter = make({.burst = 4, .per_second = 2, .max_keys = 100});
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(take_all(limiter, "idle-" + std::to_string(i), 4));
  EXPECT_EQ(limiter.tracked(), 50u);
  advance(1999ms);  // a moment short of full again
  limiter.take("other");
  EXPECT_EQ(limiter.tracked(), 51u);
  advance(1ms);
  limiter.take("other");  // the idle keys are full again: gone
  EXPECT_EQ(limiter.tracked(), 1u);
  // A forgotten key starts again with a full bucket, as it would have had.
  EXPECT_TRUE(take_all(limiter, "idle-0", 4));
  EXPECT_FALSE(limiter.take("idle-0").allowed);
}

TEST_F(RateLimiterTest, TableNeverHoldsMoreThanMaxKeys) {
  RateLimiter limiter = make({.burst = 2, .per_second = 0.001, .max_keys = 3});
  EXPECT_TRUE(take_all(limiter, "a", 2));
  EXPECT_TRUE(take_all(limiter, "b", 2));
  EXPECT_TRUE(take_all(limiter, "c", 2));
  EXPECT_FALSE(limiter.take("a").allowed);  // "a" is now the most recently seen
  limiter.take("d");                       // the least recently seen ("b") makes room
  EXPECT_EQ(limiter.tracked(), 3u);
  EXPECT_TRUE(limiter.take("b").allowed);
  EXPECT_EQ(limiter.tracked(), 3u);
}

TEST(AddressKey, Ipv4AsItIsIpv6ByItsSlash64) {
  const struct {
    std::string address;
    std::string key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"203.0.113.9", "203.0.113.9"},
      {"::ffff:203.0.113.9", "203.0.113.9"},
      {"::1", "::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"fe80::1%1", "fe80::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_key(c.address), c.key) << c.address;
}

}  // namespace
}  // namespace quorlan_mcp::web
