#include "web/mcp_endpoint.hpp"

#include "web/http/stream.hpp"

namespace quorlan_mcp::web {
namespace {

// Until the MCP endpoint is built: every request under /mcp is not found.
class NotYetEndpoint final : public http::StreamEndpoint {
 public:
  boost::asio::awaitable<void> serve(http::Exchange& exchange) override {
    co_await exchange.respond(http::Response::empty(404));
  }
};

}  // namespace

McpMount mcp_mount(std::shared_ptr<const AppState>) { return {std::make_shared<NotYetEndpoint>(), {}}; }

}  // namespace quorlan_mcp::web
