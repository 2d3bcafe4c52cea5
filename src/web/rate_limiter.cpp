/*
 * Limits calls per key with token buckets kept in a list ordered by last use, plus a map from key
 * to list position. take prunes refilled buckets from the least recently used end, finds or
 * creates the key's bucket, moves it to the front, refills it and charges one token. One mutex
 * guards the list and the map together. address_key normalises client addresses into the keys.
 */
#include "web/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace quorlan_mcp::web {

RateLimiter::RateLimiter(Settings settings, Clock clock) : settings_(settings), clock_(std::move(clock)) {}

double RateLimiter::refilled(const Bucket& bucket, std::chrono::steady_clock::time_point now) const {
  const std::chrono::duration<double> idle = now - bucket.updated;
  // Example: burst 60, per_second 2, 10 tokens and 5 s idle gives min(60, 10 + 10) = 20. The
  // max(0) keeps a backward clock from removing tokens.
  return std::min(settings_.burst, bucket.tokens + std::max(0.0, idle.count()) * settings_.per_second);
}

RateLimiter::Verdict RateLimiter::take(std::string_view key) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);

  // The least recently seen come last; once one of them is full again, drop it.
  while (!buckets_.empty() && refilled(buckets_.back(), now) >= settings_.burst) {
    index_.erase(buckets_.back().key);
    buckets_.pop_back();
  }

  auto found = index_.find(key);
  if (found == index_.end()) {
    // At the cap, the least recently seen key makes room for the new one.
    if (index_.size() >= settings_.max_keys && !buckets_.empty()) {
      index_.erase(buckets_.back().key);
      buckets_.pop_back();
    }
    buckets_.push_front(Bucket{std::string(key), settings_.burst, now});
    found = index_.emplace(buckets_.front().key, buckets_.begin()).first;
  } else {
    // splice moves the node to the front without invalidating the iterator stored in index_.
    buckets_.splice(buckets_.begin(), buckets_, found->second);
  }

  Bucket& bucket = *found->second;
  bucket.tokens = refilled(bucket, now);
  bucket.updated = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return {};
  }
  // Example: 0.3 tokens at 2 per second waits 0.35 s, which is rounded up to 1 s; the result is
  // never below 1.
  const double wait = (1 - bucket.tokens) / settings_.per_second;
  return Verdict{false, std::chrono::seconds(std::max<long long>(1, static_cast<long long>(std::ceil(wait))))};
}

std::size_t RateLimiter::tracked() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

std::string address_key(std::string_view address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const ip::address parsed = ip::make_address(address, ec);
  if (ec) return std::string(address);
  if (parsed.is_v4()) return parsed.to_v4().to_string();
  const ip::address_v6 v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  // Zeroing the last 8 bytes keeps only the 64-bit network prefix.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return ip::make_address_v6(bytes).to_string() + "/64";
}

}  // namespace quorlan_mcp::web
