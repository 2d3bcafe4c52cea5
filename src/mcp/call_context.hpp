#pragma once
// What the protocol layer hands over with every request: its id, its "_meta", its
// cancellation and, over the authenticated HTTP service, who is calling.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json/value.hpp"

namespace quorlan_mcp::mcp {

// The authenticated caller of one request, as its access token names it.
struct AuthInfo {
  std::int64_t user_id = 0;
  std::string client_id;
  std::optional<std::string> scope;
};

// Copies share the cancellation flag and the caller.
struct CallContext {
  json::Value request_id;
  json::Value meta;  // the request's "_meta", or null
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const AuthInfo> auth;  // null on stdio and for a request nobody signed

  bool is_cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

}  // namespace quorlan_mcp::mcp
