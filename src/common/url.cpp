/*
 * Parses absolute URLs with rules from the WHATWG URL standard: special schemes, percent-encode
 * sets, IPv4 number forms and dot segments; base URLs are not supported. parse_absolute works in a
 * fixed order. It preprocesses the text, reads the scheme, cuts the fragment and then the query
 * off the end, and splits the rest into authority and path. Each part is escaped with its own set;
 * hosts go through parse_host (IPv6, IPv4 or domain) and paths through parse_path. parse refuses
 * domains beyond ASCII, while check_absolute keeps them, and Url::serialize joins the parts back
 * together.
 */
#include "common/url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "common/percent.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace quorlan_mcp::url {
namespace {

using common::fail;
using common::Result;

// What a special URL's domain beyond ASCII comes to.
enum class Domains {
  Ascii,    // refused: its serialization would need IDNA
  Unicode,  // kept as it is (ASCII letters lower-cased); enough to check the URL
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using common::ascii_lower;
// Only valid for a character that is_hex accepted: 'B' lowers to 'b', which gives 'b' - 'a' + 10 =
// 11.
int hex_value(char c) { return is_digit(c) ? c - '0' : ascii_lower(c) - 'a' + 10; }

// Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
std::string preprocess(std::string_view text) {
  // The cast is unsigned, so every byte at or below 0x20 counts (NUL, newline, space), while
  // non-ASCII bytes never do.
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  // Tabs, line feeds and carriage returns are removed from the middle as well, so "ht\ntp:" reads
  // as "http:".
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// file has no default port but is still a special scheme.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// The percent-encode sets beyond the C0 control set (controls and bytes above 0x7E).
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>";
// Special schemes also escape the single quote in the query.
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

std::string encode(std::string_view text, std::string_view extra) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes below 0x20 and above 0x7E are escaped in every set, plus those listed in extra. With
    // kPathSet a space becomes %20, and the bytes C3 A9 become %C3%A9.
    if (c < 0x20 || c > 0x7E || extra.find(ch) != std::string_view::npos)
      percent::append_escape(out, c);
    else
      out += ch;
  }
  return out;
}

// ---- hosts ----

bool forbidden_host_char(char c) {
  // The explicit length of 17 keeps the leading NUL inside the view; a plain literal would end at
  // it.
  static constexpr std::string_view kForbidden("\0\t\n\r #/:<>?@[\\]^|", 17);
  return kForbidden.find(c) != std::string_view::npos;
}

bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Domains also refuse every C0 control, DEL and "%", and they are checked after
  // percent-decoding.
  return forbidden_host_char(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// One IPv4 part: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix decides the radix: "0x1F" is hexadecimal 31, "017" is octal 15 and "17" is decimal.
  // "0" alone is decimal 0, and "0x" alone gives 0.
  if (part.size() >= 2 && part[0] == '0' && ascii_lower(part[1]) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (is_digit(c))
      digit = c - '0';
    else if (radix == 16 && is_hex(c))
      digit = hex_value(c);
    else
      return std::nullopt;
    // An 8 or a 9 in an octal part fails, so "09" is not a number.
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Returns as soon as the value passes 2^40, before the multiply could overflow. Any such value
    // is above every part's limit in parse_ipv4.
    if (value > (1ull << 40)) return value;  // already too large; stop growing
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    // Each empty label gives an empty part, so "a..b." splits into "a", "", "b" and "".
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// True when the host's last label is a number, which makes it an IPv4 address.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is ignored, so "1.2.3.4." still ends in a number; a host that is empty does
  // not.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // A last label of decimal digits counts as a number at once; otherwise ipv4_number decides, so
  // "0x7f" counts and "foo" does not.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

// The address in dotted decimal.
Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // A single trailing dot is dropped, as in ends_in_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  // Every part except the last must fit in one byte; the last part fills the bytes that remain.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  // For example, "127.1" gives (127 << 24) + 1, which is printed as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// "[" the compressed form "]": the longest run of two or more zero pieces as "::".
Result<std::string> parse_ipv6(std::string_view inside) {
  in6_addr addr{};
  // inet_pton checks and reads the text; the copy to std::string supplies the terminating NUL it
  // needs.
  if (inet_pton(AF_INET6, std::string(inside).c_str(), &addr) != 1) return fail("invalid IPv6 address");
  std::array<unsigned, 8> pieces{};
  // Groups the 16 bytes into eight 16-bit pieces, high byte first.
  for (int i = 0; i < 8; ++i) pieces[i] = (addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // Because the test is a strict >, the first of equally long runs wins, and a single zero piece
    // is never compressed.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The compressed run writes "::" at the start and ":" elsewhere, since the piece before it
      // already wrote its ":". The pieces 1,0,0,0,0,0,0,1 give "[1::1]", and all zeros give
      // "[::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i < 7) out += ':';
  }
  return out + "]";
}

Result<std::string> parse_host(std::string_view input, bool special, Domains domains) {
  if (!input.empty() && input.front() == '[') {
    // An opening "[" needs a closing "]" as the last byte, so "[" alone fails.
    if (input.size() < 2 || input.back() != ']') return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // Hosts of non-special schemes are only checked for forbidden characters and escaped; they are
    // not decoded or lower-cased.
    if (std::any_of(input.begin(), input.end(), forbidden_host_char)) return fail("invalid domain character");
    return encode(input, "");
  }
  if (input.empty()) return fail("empty host");
  // Special hosts are percent-decoded first, so "%41" becomes "A" and is then lower-cased. A
  // forbidden character that appears after decoding, such as "%2F", is refused.
  std::string domain = percent::decode(input);
  if (!common::is_valid_utf8(domain)) return fail("invalid international domain name");
  if (std::any_of(domain.begin(), domain.end(), forbidden_domain_char)) return fail("invalid domain character");
  for (char& c : domain) c = ascii_lower(c);
  if (ends_in_number(domain)) return parse_ipv4(domain);
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii && domains == Domains::Ascii) return fail("invalid international domain name");
  return domain;
}

// The port, absent when empty or the scheme's default.
Result<std::optional<std::uint16_t>> parse_port(std::string_view port, std::string_view scheme) {
  // Any non-digit fails, a sign or a space included. An empty port passes this check and means
  // there is no port.
  if (!std::all_of(port.begin(), port.end(), is_digit)) return fail("invalid port number");
  if (port.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check runs after each digit, so long inputs cannot overflow. "65536" fails, while
    // "065535" is read as 65535.
    if (value > 65535) return fail("invalid port number");
  }
  if (default_port(scheme) == static_cast<std::uint16_t>(value)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// ---- paths ----

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += ascii_lower(c);
  // The text is lower-cased so that "%2E" and "%2e" match alike.
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special or host-carrying URL, "." and ".." resolved.
std::string parse_path(std::string_view input, bool special) {
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  // An empty special path becomes "/", while a non-special one stays empty.
  if (input.empty()) return special ? "/" : "";
  // One leading slash is removed so that the first segment starts after it.
  if (is_slash(input.front())) input.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && !is_slash(input[end])) ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    // A final "." or ".." leaves an empty last segment, so the path ends in "/". "/a/b/.." becomes
    // "/a/", and ".." at the root stays "/".
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(segment, kPathSet));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  // A path left with no segments is written as "/".
  return out.empty() ? "/" : out;
}

// ---- the whole URL ----

// The authority's parts: "user:password@host:port".
struct Authority {
  std::optional<std::string_view> userinfo;
  std::string_view host;
  std::optional<std::string_view> port;
};

Authority split_authority(std::string_view authority) {
  Authority parts;
  // The last "@" divides credentials from the host, so "a@b@host" has the userinfo "a@b", which is
  // then escaped.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  parts.host = authority;
  bool in_brackets = false;
  // A ":" inside brackets belongs to an IPv6 address; the first ":" outside them starts the port.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      parts.host = authority.substr(0, i);
      parts.port = authority.substr(i + 1);
      break;
    }
  }
  return parts;
}

Result<Url> parse_absolute(std::string_view text, Domains domains) {
  // input owns the preprocessed copy. rest and every view taken from it point into input, so input
  // must outlive them.
  const std::string input = preprocess(text);
  std::string_view rest = input;

  // Scheme: a letter, then letters, digits, "+", "-", ".", ended by ":".
  if (rest.empty() || !is_alpha(rest[0])) return fail("relative URL without a base");
  std::size_t i = 0;
  while (i < rest.size() &&
         (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
    ++i;
  // Text with no ":" after a valid scheme, such as "example.com/x", is refused as relative.
  if (i == rest.size() || rest[i] != ':') return fail("relative URL without a base");
  Url url;
  for (char c : rest.substr(0, i)) url.scheme += ascii_lower(c);
  rest.remove_prefix(i + 1);
  const bool special = is_special(url.scheme);
  const bool file = url.scheme == "file";

  // Fragment and query come off the end first.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // The fragment is cut before the query, so a "?" after "#" stays in the fragment.
    url.fragment = encode(rest.substr(hash + 1), kFragmentSet);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), special ? kSpecialQuerySet : kQuerySet);
    rest = rest.substr(0, q);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const bool two_slashes = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
  // A file URL without "//" has an empty host and takes the rest as its path: "file:/tmp/x" gives
  // the host "" and the path "/tmp/x".
  if (file && !two_slashes) {
    url.host = "";
    url.path = parse_path(rest, true);
    return url;
  }
  if (special && !file) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else if (two_slashes) {
    rest.remove_prefix(2);
  } else {
    // No authority: a path from "/", or an opaque path such as that of "mailto:x".
    url.path = !rest.empty() && rest.front() == '/' ? parse_path(rest, false) : encode(rest, "");
    return url;
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end])) ++end;
  const std::string_view authority = rest.substr(0, end);
  const std::string_view path = rest.substr(end);

  if (file) {
    // No credentials and no port: "@" and ":" are not allowed in the host.
    if (authority.empty()) {
      url.host = "";
    } else {
      auto host = parse_host(authority, true, domains);
      if (!host) return std::unexpected(std::move(host.error()));
      url.host = *host == "localhost" ? "" : std::move(*host);
    }
    url.path = parse_path(path, true);
    return url;
  }

  const Authority parts = split_authority(authority);
  // Credentials or a port need a host in every scheme.
  if (parts.host.empty() && (special || parts.port || parts.userinfo)) return fail("empty host");
  if (parts.userinfo) {
    const std::size_t colon = parts.userinfo->find(':');
    url.username = encode(parts.userinfo->substr(0, colon), kUserinfoSet);
    // Only the first ":" divides the user from the password; any later ones are escaped into the
    // password.
    if (colon != std::string_view::npos) url.password = encode(parts.userinfo->substr(colon + 1), kUserinfoSet);
  }
  auto host = parse_host(parts.host, special, domains);
  if (!host) return std::unexpected(std::move(host.error()));
  url.host = std::move(*host);
  if (parts.port) {
    auto port = parse_port(*parts.port, url.scheme);
    if (!port) return std::unexpected(std::move(port.error()));
    // url.port stays empty when parse_port dropped a default port.
    url.port = *port;
  }
  url.path = parse_path(path, special);
  return url;
}

}  // namespace

std::string Url::host_port() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // Credentials are written only when at least one of them is non-empty.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_port();
  } else if (path.starts_with("//")) {
    out += "/.";  // so that the path's empty first segment is not read as a host
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

common::Result<Url> parse(std::string_view text) { return parse_absolute(text, Domains::Ascii); }

common::Status check_absolute(std::string_view text) {
  // Domains beyond ASCII are kept here, because this call only checks the URL and returns no
  // serialization.
  auto parsed = parse_absolute(text, Domains::Unicode);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return {};
}

}  // namespace quorlan_mcp::url
