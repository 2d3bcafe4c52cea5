/*
 * Tests check_host and check_origin. Each returns an HttpRefusal with a status and text, or
 * nullopt to let the request through. It also tests is_header_text, the byte filter for header
 * values. Host matching ignores case on both sides. An allow-list entry with a port must match
 * that port exactly, while one without a port matches any port of the same host. Malformed values
 * get 400s and well-formed but unlisted ones get 403s.
 */
#include "mcp/streamable_http_checks.hpp"

#include <gtest/gtest.h>

#include "common/log_setup.hpp"

namespace quorlan_mcp::mcp {
namespace {

// Loopback entries carry no port and the public host carries its port, as allowed_hosts produces
// for a base on 8443; IPv6 entries are written without brackets.
const std::vector<std::string> kAllowedHosts = {"localhost", "127.0.0.1", "::1", "mcp.example.com:8443"};

// host is the Host header, if any; authority is the request's authority, used only when Host is
// absent.
struct HostCase {
  const char* name;
  std::optional<std::string_view> host;
  std::string_view authority;
  std::optional<HttpRefusal> expected;
};

const HttpRefusal kHostForbidden{403, "Forbidden: Host header is not allowed"};
const HttpRefusal kInvalidHost{400, "Bad Request: Invalid Host header"};
const HttpRefusal kHostEncoding{400, "Bad Request: Invalid Host header encoding"};

// With no Host the authority is checked instead, and with neither there is a distinct 400. A port
// must be numeric and at most 65535, IPv6 must be bracketed, and brackets must hold an address. A
// byte outside header text gets the encoding 400 before any parsing.
TEST(HostCheck, AcceptsAndRefusesByTheAllowList) {
  const HostCase cases[] = {
      {"plain localhost", "localhost", "", std::nullopt},
      {"capitals and any port", "LOCALHOST:3000", "", std::nullopt},
      {"ipv4 loopback with port", "127.0.0.1:8080", "", std::nullopt},
      {"ipv6 loopback in brackets", "[::1]:8080", "", std::nullopt},
      {"ipv6 loopback without port", "[::1]", "", std::nullopt},
      {"public host on its port", "mcp.example.com:8443", "", std::nullopt},
      {"public host in capitals", "MCP.Example.COM:8443", "", std::nullopt},
      {"public host on another port", "mcp.example.com:443", "", kHostForbidden},
      {"public host without port", "mcp.example.com", "", kHostForbidden},
      {"another site", "evil.example", "", kHostForbidden},
      {"loopback name as suffix", "localhost.evil.example", "", kHostForbidden},
      {"authority when no Host", std::nullopt, "localhost:80", std::nullopt},
      {"neither", std::nullopt, "", HttpRefusal{400, "Bad Request: missing Host header"}},
      {"space inside", "local host", "", kInvalidHost},
      {"port out of range", "localhost:65536", "", kInvalidHost},
      {"port not numeric", "localhost:http", "", kInvalidHost},
      {"unclosed bracket", "[::1:80", "", kInvalidHost},
      {"bracketed non-address", "[localhost]", "", kInvalidHost},
      {"bare ipv6 literal", "::1", "", kInvalidHost},
      {"empty", "", "", kInvalidHost},
      {"control byte", "localhost\x01", "", kHostEncoding},
      {"non-ASCII byte", "l\xC3\xA9", "", kHostEncoding},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_host(kAllowedHosts, c.host, c.authority), c.expected) << c.name;
  }
}

// The entry's case is ignored as well as the header's. A parent domain of the entry does not
// match, and an empty list refuses even localhost.
TEST(HostCheck, EntryWithoutPortMatchesAnyPortOfThatHostOnly) {
  const std::vector<std::string> allowed = {"Mcp.Example.com"};
  EXPECT_EQ(check_host(allowed, "mcp.example.com:1234", ""), std::nullopt);
  EXPECT_EQ(check_host(allowed, "example.com", ""), kHostForbidden);
  EXPECT_EQ(check_host({}, "localhost", ""), kHostForbidden);
}

// Capturing at trace catches the refusal's log line whatever level it is written at.
TEST(HostCheck, RefusalIsLogged) {
  log::CapturedLines captured("trace");
  ASSERT_TRUE(check_host(kAllowedHosts, "evil.example", ""));
  EXPECT_TRUE(captured.contains("rejected request with disallowed Host header (possible DNS rebinding attempt)"));
}

struct OriginCase {
  const char* name;
  std::vector<std::string> allowed;
  std::optional<std::string_view> origin;
  std::optional<HttpRefusal> expected;
};

const HttpRefusal kOriginForbidden{403, "Forbidden: Origin header is not allowed"};
const HttpRefusal kInvalidOrigin{400, "Bad Request: Invalid Origin header"};

// An Origin may be only a scheme, a host and an optional port: a path, the opaque "null" or a
// missing host is a 400, and a missing Origin header passes. The path of an allowed entry is
// ignored, an entry without a port allows any port, and a named default port matches an origin
// that omits it, while a named non-default port does not.
TEST(OriginCheck, MatchesSchemeHostAndNamedPort) {
  const std::vector<std::string> plain = {"https://mcp.example.com/base/path"};
  const std::vector<std::string> with_port = {"http://localhost:8080"};
  const std::vector<std::string> default_port = {"https://mcp.example.com:443"};
  const OriginCase cases[] = {
      {"no Origin header", plain, std::nullopt, std::nullopt},
      {"same origin", plain, "https://mcp.example.com", std::nullopt},
      {"case ignored", plain, "HTTPS://MCP.EXAMPLE.COM", std::nullopt},
      {"any port when none is named", plain, "https://mcp.example.com:8443", std::nullopt},
      {"other scheme", plain, "http://mcp.example.com", kOriginForbidden},
      {"other site", plain, "https://evil.example", kOriginForbidden},
      {"named port", with_port, "http://localhost:8080", std::nullopt},
      {"other port", with_port, "http://localhost:9090", kOriginForbidden},
      {"default port instead of the named one", with_port, "http://localhost", kOriginForbidden},
      {"named default port, omitted by the browser", default_port, "https://mcp.example.com", std::nullopt},
      {"opaque origin", plain, "null", kInvalidOrigin},
      {"path after the host", plain, "https://mcp.example.com/x", kInvalidOrigin},
      {"no host", plain, "https://", kInvalidOrigin},
      {"not text", plain, "https://mcp.example.com\x7f", HttpRefusal{400, "Bad Request: Invalid Origin header encoding"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_origin(c.allowed, c.origin), c.expected) << c.name;
  }
}

// Tab and the bytes from space to tilde pass; newline, DEL and bytes above 0x7E do not.
TEST(HeaderText, VisibleAsciiAndTabOnly) {
  EXPECT_TRUE(is_header_text("Bearer abc\tdef ~"));
  EXPECT_FALSE(is_header_text("a\nb"));
  EXPECT_FALSE(is_header_text("\x7f"));
  EXPECT_FALSE(is_header_text("\xC3\xA9"));
}

}  // namespace
}  // namespace quorlan_mcp::mcp
