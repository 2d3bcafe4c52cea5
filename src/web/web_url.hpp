#pragma once
// Absolute URLs parsed and serialized by the rules of the WHATWG URL Standard, as far
// as this service needs them: lower-cased scheme and host, IPv4 numbers in dotted
// decimal, IPv6 compressed in brackets, default ports dropped, "/" as the path of a
// special URL without one, percent-encoding of the characters each part may not hold.
// Hosts beyond ASCII (which would need IDNA) are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlan_mcp::web {

struct WebUrl {
  std::string scheme;                  // lower case, without ":"
  std::string username;                // percent-encoded
  std::string password;                // percent-encoded
  std::optional<std::string> host;     // serialized: "example.com", "127.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;   // absent when none or the scheme's default
  std::string path;                    // "/a/b", or the opaque path of "mailto:x"
  std::optional<std::string> query;    // without "?"
  std::optional<std::string> fragment; // without "#"

  std::string serialize() const;
  // host, and ":" port when one is named.
  std::string host_port() const;
};

std::optional<WebUrl> parse_web_url(std::string_view text);

// application/x-www-form-urlencoded byte serializer: A-Z a-z 0-9 * - . _ kept, space
// as "+", every other byte as %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

}  // namespace quorlan_mcp::web
