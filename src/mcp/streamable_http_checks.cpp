/*
 * Checks Host and Origin header values against allow-lists, returning an HTTP refusal (400 when
 * the value is malformed, 403 when it is not allowed) or nullopt to let the request through. Host
 * values and allow-list entries are split by parse_host_and_port into a bracketed IPv6 literal or
 * a registered name, plus an optional decimal port. Origins first have a scheme taken off.
 * Allow-list entries that fail to parse are skipped without refusing anything, and every 403 is
 * logged before it is returned.
 */
#include "mcp/streamable_http_checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "common/log.hpp"
#include "common/text.hpp"

namespace quorlan_mcp::mcp {
namespace {

constexpr const char* kTarget = "mcp::transport::streamable_http";

using common::equal_ignoring_ascii_case;

// inet_pton needs a NUL-terminated string, hence the copy. Text longer than 45 characters cannot
// be a textual IPv6 address, so it is refused before copying.
bool is_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  std::string copy(text);
  in6_addr address{};
  return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

// The colon is not among these characters, so in a registered name a colon always ends the host.
bool is_reg_name_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// "" is no port; otherwise one to five digits up to 65535.
std::optional<std::optional<unsigned>> parse_port(std::string_view text) {
  // The outer nullopt means the port is invalid and the inner one means no port. For example, ""
  // gives no port, "8080" gives 8080, "70000" parses but exceeds 65535, "123456" is too long, and
  // "80a" stops short of the end.
  if (text.empty()) return std::optional<std::optional<unsigned>>{std::in_place};
  if (text.size() > 5) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return std::optional<unsigned>{port};
}

// An allow-list entry may also be a bare IPv6 literal such as "::1".
std::optional<HostAndPort> parse_entry(std::string_view entry) {
  // A bare "::1" would be cut at its first colon by parse_host_and_port into an empty host, so
  // IPv6 is tried first. Such an entry has no port and so matches any port.
  if (is_ipv6(entry)) return HostAndPort{std::string(entry), std::nullopt};
  return parse_host_and_port(entry);
}

struct Origin {
  std::string scheme;
  HostAndPort authority;
};

std::optional<unsigned> default_port(std::string_view scheme) {
  if (equal_ignoring_ascii_case(scheme, "http") || equal_ignoring_ascii_case(scheme, "ws")) return 80;
  if (equal_ignoring_ascii_case(scheme, "https") || equal_ignoring_ascii_case(scheme, "wss")) return 443;
  return std::nullopt;
}

std::optional<std::string_view> take_scheme(std::string_view& text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  const bool first_alpha = (scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z');
  const bool rest_ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  });
  if (!first_alpha || !rest_ok) return std::nullopt;
  text.remove_prefix(sep + 3);
  return scheme;
}

// An Origin header: scheme "://" host and optional port, nothing else.
std::optional<Origin> parse_origin(std::string_view text) {
  // Whatever follows the host and port, even a trailing slash, makes parse_host_and_port fail, so
  // the header is refused as invalid.
  auto scheme = take_scheme(text);
  if (!scheme) return std::nullopt;
  auto authority = parse_host_and_port(text);
  if (!authority) return std::nullopt;
  return Origin{std::string(*scheme), std::move(*authority)};
}

// An allowed origin given as a URL: its path, query and user information play no part.
std::optional<Origin> parse_allowed_origin(std::string_view url) {
  auto scheme = take_scheme(url);
  if (!scheme) return std::nullopt;
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  auto authority = parse_host_and_port(url);
  if (!authority) return std::nullopt;
  return Origin{std::string(*scheme), std::move(*authority)};
}

bool origin_matches(const Origin& allowed, const Origin& origin) {
  if (!equal_ignoring_ascii_case(allowed.scheme, origin.scheme)) return false;
  if (!equal_ignoring_ascii_case(allowed.authority.host, origin.authority.host)) return false;
  if (!allowed.authority.port) return true;
  const auto port = origin.authority.port ? origin.authority.port : default_port(origin.scheme);
  return port == allowed.authority.port;
}

HttpRefusal refusal(unsigned status, std::string text) { return HttpRefusal{status, std::move(text)}; }

}  // namespace

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
  });
}

std::optional<HostAndPort> parse_host_and_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  // Only an empty rest or a ':' may follow the closing bracket, so "[::1]x" is refused.
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    if (!is_ipv6(host)) return std::nullopt;
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    // The host ends at the first colon. In "a:b:c" the port text becomes "b:c", which from_chars
    // does not consume fully, so it fails.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), is_reg_name_char)) return std::nullopt;
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  // Drops the ':'. "host:" then leaves empty port text, which is read as no port.
  if (!rest.empty()) rest.remove_prefix(1);
  auto port = parse_port(rest);
  if (!port) return std::nullopt;
  return HostAndPort{std::string(host), *port};
}

std::optional<HttpRefusal> check_host(const std::vector<std::string>& allowed_hosts,
                                      std::optional<std::string_view> host_header, std::string_view authority) {
  // The Host header wins over the request line's authority; with neither, the request is refused.
  std::string_view value;
  if (host_header) value = *host_header;
  else if (!authority.empty()) value = authority;
  else return refusal(400, "Bad Request: missing Host header");
  if (!is_header_text(value)) return refusal(400, "Bad Request: Invalid Host header encoding");
  auto requested = parse_host_and_port(value);
  if (!requested) return refusal(400, "Bad Request: Invalid Host header");
  for (const auto& entry : allowed_hosts) {
    auto allowed = parse_entry(entry);
    if (!allowed || !equal_ignoring_ascii_case(allowed->host, requested->host)) continue;
    // An entry with a port needs an equal port. Host gets no scheme default, so the entry
    // "localhost:80" does not admit a bare "localhost".
    if (!allowed->port || allowed->port == requested->port) return std::nullopt;
  }
  QN_WARN(kTarget, "rejected request with disallowed Host header (possible DNS rebinding attempt)",
          {"host", std::string(value)});
  return refusal(403, "Forbidden: Host header is not allowed");
}

std::optional<HttpRefusal> check_origin(const std::vector<std::string>& allowed_origins,
                                        std::optional<std::string_view> origin_header) {
  // An empty Origin header is present, so it fails take_scheme and is refused with 400.
  if (!origin_header) return std::nullopt;
  if (!is_header_text(*origin_header)) return refusal(400, "Bad Request: Invalid Origin header encoding");
  auto origin = parse_origin(*origin_header);
  if (!origin) return refusal(400, "Bad Request: Invalid Origin header");
  for (const auto& entry : allowed_origins) {
    auto allowed = parse_allowed_origin(entry);
    if (allowed && origin_matches(*allowed, *origin)) return std::nullopt;
  }
  QN_WARN(kTarget, "rejected request with disallowed Origin header", {"origin", std::string(*origin_header)});
  return refusal(403, "Forbidden: Origin header is not allowed");
}

}  // namespace quorlan_mcp::mcp
