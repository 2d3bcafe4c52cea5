#pragma once
// A token bucket per key (a client address): each call takes one token; a bucket
// holds at most `burst` tokens and gains `per_second` of them each second. A key
// whose bucket has filled up again is forgotten, since a full bucket is what a new
// key gets, so the table holds only the keys seen lately, and never more than
// `max_keys` (the least recently seen go first).
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/keyed_hash.hpp"

namespace quorlan_mcp::web {

class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Settings {
    double burst = 60;
    double per_second = 2;
    std::size_t max_keys = 10000;
  };

  struct Verdict {
    bool allowed = true;
    std::chrono::seconds retry_after{0};  // when refused: whole seconds until a token is back, at least 1
  };

  explicit RateLimiter(Settings settings, Clock clock = &std::chrono::steady_clock::now);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token from the key's bucket when it has one.
  Verdict take(std::string_view key);

  // The keys held now (idle ones are dropped on the next take).
  std::size_t tracked() const;

 private:
  struct Bucket {
    std::string key;
    double tokens;
    std::chrono::steady_clock::time_point updated;
  };
  using Buckets = std::list<Bucket>;  // most recently seen first

  double refilled(const Bucket& bucket, std::chrono::steady_clock::time_point now) const;

  const Settings settings_;
  const Clock clock_;
  mutable std::mutex mutex_;
  Buckets buckets_;
  std::unordered_map<std::string, Buckets::iterator, common::KeyedHash, std::equal_to<>> index_;
};

// The key of a client address: an IPv4 address as it is (also when written as an
// IPv4-mapped IPv6 address), an IPv6 address by its /64 network ("2001:db8::/64"),
// since one host commonly holds a whole /64. Text that is no address stays as it is.
std::string address_key(std::string_view address);

}  // namespace quorlan_mcp::web
