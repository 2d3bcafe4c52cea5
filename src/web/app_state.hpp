#pragma once
// The HTTP service's configuration and shared state: built once at start-up, read-only
// afterwards, shared by every handler, the bearer check and every MCP session. The
// mutable parts are the table of running Ostrum refreshes, guarded by its own mutex,
// the lane of outbound calls and the payload budget.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/memory_budget.hpp"
#include "common/spool.hpp"
#include "common/work_lane.hpp"
#include "db/pool.hpp"
#include "web/oauth_ostrum/refresh_flights.hpp"

namespace quorlan_client {
class HandleStock;
}

namespace quorlan_mcp::web {

namespace oauth_ostrum {
class OstrumHttp;
}  // namespace oauth_ostrum

// What the Ostrum sign-in needs.
struct OstrumConfig {
  std::string issuer;
  std::string client_id;
  std::string callback_base_url;  // QN_MCP_PUBLIC_BASE_URL as configured
  std::vector<std::string> scopes;
  std::optional<std::string> client_secret;
  std::optional<std::string> admin_login;

  static common::Result<OstrumConfig> from_env();
};

using Key32 = std::array<std::uint8_t, 32>;

struct AppState {
  OstrumConfig ostrum;
  std::shared_ptr<const oauth_ostrum::OstrumHttp> ostrum_http;  // no redirects; connect and total time-outs
  std::string bind_addr;
  std::string database_url;
  std::string tracker_base_url;
  // The connections toward the tracker, shared by every user's calls.
  std::shared_ptr<quorlan_client::HandleStock> tracker_handles;
  std::string public_base_url;  // trailing "/" removed
  db::Pool pool;
  Key32 master_key{};
  Key32 session_key{};
  // One Ostrum refresh per user at a time.
  std::shared_ptr<oauth_ostrum::RefreshFlights> refresh_flights = std::make_shared<oauth_ostrum::RefreshFlights>();
  // The bound on tool calls and on the routes that call Ostrum: they wait on other
  // services without holding a thread, at most so many at once.
  std::shared_ptr<common::WorkLane> outbound = std::make_shared<common::WorkLane>();
  // The room for large payloads held at once: request bodies, decoded attachments,
  // downloads.
  std::shared_ptr<common::MemoryBudget> payloads = std::make_shared<common::MemoryBudget>();
  // Where large payloads wait on disk: QN_MCP_SPOOL_DIR, by default the directory of
  // the database file; null: in memory.
  std::shared_ptr<common::Spool> spool{};

  // Reads the environment, opens and migrates the store.
  static common::Result<AppState> from_env();
};

}  // namespace quorlan_mcp::web
