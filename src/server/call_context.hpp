#pragma once
#include <atomic>
#include <memory>
#include <optional>

#include "common/json/value.hpp"
#include "web/principal.hpp"

namespace quorlan_mcp::server {

// The parts of the HTTP request that carried an MCP request (HTTP transport only).
struct HttpRequestParts {
  std::optional<web::Principal> principal;
};

// The context handed over with every request and passed on unchanged to the tool
// handler. Copies share the cancellation flag and the HTTP parts.
struct CallContext {
  json::Value request_id;
  json::Value meta;  // the request's "_meta", or null
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const HttpRequestParts> http;  // null on stdio

  bool is_cancelled() const { return cancelled && cancelled->load(std::memory_order_relaxed); }
};

}  // namespace quorlan_mcp::server
