#include "common/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorlan_mcp::url {
namespace {

using common::fail;
using common::Status;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
std::string preprocess(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

bool is_special(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

bool forbidden_host_char(char c) {
  static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// One IPv4 part: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c))
      digit = c - '0';
    else if (radix == 16 && is_hex(c))
      digit = lower(c) - 'a' + 10;
    else
      return std::nullopt;
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) return value;  // already too large; stop growing
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// True when the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Status check_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  return {};
}

Status check_host(std::string_view host, bool special) {
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return fail("invalid IPv6 address");
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return fail("invalid IPv6 address");
    return {};
  }
  if (!special) {
    if (std::any_of(host.begin(), host.end(), forbidden_host_char)) return fail("invalid domain character");
    return {};
  }
  if (host.empty()) return fail("empty host");
  const std::string domain = percent_decode(host);
  if (!valid_utf8(domain)) return fail("invalid international domain name");
  if (std::any_of(domain.begin(), domain.end(), forbidden_domain_char)) return fail("invalid domain character");
  std::string ascii;
  for (char c : domain) ascii += lower(c);
  if (ends_in_number(ascii)) return check_ipv4(ascii);
  return {};
}

Status check_port(std::string_view port) {
  if (port.empty()) return {};
  if (!std::all_of(port.begin(), port.end(), is_digit)) return fail("invalid port number");
  const std::size_t first = port.find_first_not_of('0');
  if (first == std::string_view::npos) return {};
  const std::string_view digits = port.substr(first);
  if (digits.size() > 5 || std::stoul(std::string(digits)) > 65535) return fail("invalid port number");
  return {};
}

// host[:port], after any userinfo.
Status check_authority(std::string_view authority, std::string_view scheme) {
  const bool special = is_special(scheme);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::optional<std::string_view> port;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host = authority.substr(0, i);
      port = authority.substr(i + 1);
      break;
    }
  }
  if (scheme == "file") {
    if (port) return fail("invalid domain character");
    if (host.empty()) return {};
    return check_host(host, true);
  }
  // Credentials or a port need a host in every scheme.
  if (host.empty() && (special || port || at != std::string_view::npos)) return fail("empty host");
  if (auto ok = check_host(host, special); !ok) return ok;
  if (port) return check_port(*port);
  return {};
}

}  // namespace

common::Status check_absolute(std::string_view text) {
  const std::string input = preprocess(text);
  std::string_view rest = input;

  // Scheme: a letter, then letters, digits, "+", "-", ".", ended by ":".
  std::size_t i = 0;
  if (rest.empty() || !is_alpha(rest[0])) return fail("relative URL without a base");
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' ||
                             rest[i] == '.'))
    ++i;
  if (i == rest.size() || rest[i] != ':') return fail("relative URL without a base");
  std::string scheme;
  for (char c : rest.substr(0, i)) scheme += lower(c);
  rest.remove_prefix(i + 1);

  const bool special = is_special(scheme);
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (special && scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
  } else {
    return {};  // a path-only URL such as "mailto:x"
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  return check_authority(rest.substr(0, end), scheme);
}

}  // namespace quorlan_mcp::url
