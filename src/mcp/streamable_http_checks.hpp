#pragma once
// The Host and Origin checks of the streamable-HTTP endpoint (protection against
// DNS rebinding), as plain functions of the header values.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlan_mcp::mcp {

// An HTTP answer that refuses a request: status and plain-text body.
struct HttpRefusal {
  unsigned status = 0;
  std::string text;

  bool operator==(const HttpRefusal&) const = default;
};

// A host with an optional port, as written in a Host header or an allow-list
// entry. The host is kept without square brackets.
struct HostAndPort {
  std::string host;
  std::optional<unsigned> port;
};

// Every byte a visible ASCII character or a tab (what a header value may hold as text).
bool is_header_text(std::string_view value);

// Parses "host", "host:port", "[v6]" or "[v6]:port"; nullopt when it is not one.
std::optional<HostAndPort> parse_host_and_port(std::string_view text);

// The Host check: `host_header` is the first Host header, `authority` the request
// line's authority (empty when it has none). nullopt when the request may pass.
// An entry without a port matches any port; hosts compare without ASCII case.
std::optional<HttpRefusal> check_host(const std::vector<std::string>& allowed_hosts,
                                      std::optional<std::string_view> host_header, std::string_view authority);

// The Origin check: a request without Origin passes; otherwise its scheme and host
// must match one allowed origin, and its port too when that origin names one.
std::optional<HttpRefusal> check_origin(const std::vector<std::string>& allowed_origins,
                                        std::optional<std::string_view> origin_header);

}  // namespace quorlan_mcp::mcp
