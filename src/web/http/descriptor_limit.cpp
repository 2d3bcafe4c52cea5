#include "web/http/descriptor_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace quorlan_mcp::web::http {

namespace {

constexpr std::uint64_t kMinReserve = 64;

}  // namespace

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // An unlimited hard limit is refused by the kernel (it caps at nr_open): keep
    // the soft limit then.
    (void)::setrlimit(RLIMIT_NOFILE, &raised);
  }
  return descriptor_limit();
}

std::size_t connection_cap(std::uint64_t descriptors) {
  std::uint64_t cap = 0;
  if (descriptors > 2 * kMinReserve)
    cap = descriptors - std::max(kMinReserve, descriptors / 4);
  else
    cap = descriptors / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(cap, 1, kMaxConnections));
}

}  // namespace quorlan_mcp::web::http
