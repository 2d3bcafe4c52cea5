/*
 * Checks that allowed_hosts always lists the three loopback names and then, only when the public
 * base URL parses with a host, adds that host lowercased. The port is kept only when it is not the
 * scheme's default. It also checks that each session made by mcp_session_factory holds its own
 * reference to the shared state and drops it when the session goes.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "web/mcp_mount/endpoint.hpp"

namespace quorlan_mcp::web::mcp_mount {
namespace {

TEST(AllowedHosts, LoopbacksThenThePublicHost) {
  struct Case {
    const char* public_base_url;
    std::optional<std::string> fourth;
  } cases[] = {
      {"https://mcp.example.com", "mcp.example.com"},
      {"https://MCP.Example.COM:8443/base/", "mcp.example.com:8443"},
      {"https://mcp.example.com:443", "mcp.example.com"},
      {"http://mcp.example.com:80", "mcp.example.com"},
      {"http://mcp.example.com:443", "mcp.example.com:443"},
      {"http://127.0.0.1:3000", "127.0.0.1:3000"},
      {"http://[::1]:8080", "[::1]:8080"},
      {"http://127.1:3000", "127.0.0.1:3000"},      // as the URL parser prints it
      {"http://[0:0:0:0:0:0:0:1]", "[::1]"},
      {"mailto:someone@example.com", std::nullopt},
      {"not a url at all", std::nullopt},
  };
  for (const auto& c : cases) {
    // The loopback entries come first and carry no port, so an entry for the public host is always
    // the fourth or absent.
    std::vector<std::string> expected = {"localhost", "127.0.0.1", "::1"};
    if (c.fourth) expected.push_back(*c.fourth);
    EXPECT_EQ(allowed_hosts(c.public_base_url), expected) << c.public_base_url;
  }
}

TEST(McpSessionFactory, EachSessionGetsItsOwnServerOverTheSharedState) {
  auto state = std::make_shared<const AppState>();
  boost::asio::io_context blocking;
  {
    auto first = mcp_session_factory(state, blocking.get_executor());
    auto second = mcp_session_factory(state, blocking.get_executor());
    // The test's own pointer plus one per session makes three; leaving the block destroys both
    // sessions and brings the count back to one.
    EXPECT_EQ(state.use_count(), 3);
  }
  EXPECT_EQ(state.use_count(), 1);
}

}  // namespace
}  // namespace quorlan_mcp::web::mcp_mount
