/*
 * Parses and serializes absolute web URLs and form-encodes values. parse_web_url trims the text,
 * removes tabs and newlines, reads the scheme, cuts off the fragment and then the query, and, for
 * special schemes or a "//" prefix, splits the authority into userinfo, host and port before
 * resolving the path. Hosts are normalized on the way: bracketed IPv6 to its compressed form,
 * numeric hosts to dotted-decimal IPv4, and special domain hosts percent-decoded and lowercased. A
 * port equal to the scheme's default is dropped, and WebUrl::serialize puts the parts back into
 * one string.
 */
#include "web/web_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace quorlan_mcp::web {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Meant only for characters that passed is_hex; any other input gives a meaningless value.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

constexpr char kHex[] = "0123456789ABCDEF";

// Always two uppercase hex digits: a space gives "%20", byte 0xE9 gives "%E9".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Percent-encodes C0 controls, bytes above 0x7E and the bytes of `extra`.
std::string encode(std::string_view text, std::string_view extra) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes are tested unsigned, so each byte of a UTF-8 sequence is escaped on its own: "é" gives
    // "%C3%A9".
    if (c < 0x20 || c > 0x7E || extra.find(ch) != std::string_view::npos)
      append_escaped(out, c);
    else
      out += ch;
  }
  return out;
}

// Each set lists the printable bytes escaped in one URL part; the special-scheme query also
// escapes the apostrophe.
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";

// Only these schemes have a default port; is_special adds "file", which has none.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Only '%' followed by two hex digits is decoded; anything else is copied, so "%41%zz" gives
// "A%zz".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A "0x" prefix means hex and a leading zero with more digits means octal: "0x1F" gives 31, "017"
// gives 15, "08" fails, and "0x" alone gives 0.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && lower(part[1]) == 'x') {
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
    if (digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // The early return keeps long digit strings from overflowing; the oversized value is then
    // rejected by parse_ipv4's range checks.
    if (value > (1ull << 40)) return value;
  }
  return value;
}

// Empty pieces are kept: "a..b" gives "a", "", "b", and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// "[" the compressed form "]": the longest run of two or more zero pieces as "::".
std::optional<std::string> parse_ipv6(std::string_view inside) {
  in6_addr addr{};
  // Validation of the text is left entirely to inet_pton; only its 16 bytes are used afterwards.
  if (inet_pton(AF_INET6, std::string(inside).c_str(), &addr) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (addr.s6_addr[2 * i] << 8) | addr.s6_addr[2 * i + 1];
  // Strict > keeps the first of equally long runs, and a single zero piece is never compressed.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    // A run at the start writes "::"; elsewhere one ':' is enough since the piece before already
    // wrote its own. Pieces 1,0,0,0,0,0,0,1 give "[1::1]".
    if (i == best) {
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

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing closing "]" is no host at all.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // The explicit length keeps the leading NUL in the set, which building from a plain C string
  // would cut off.
  static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);
  if (!special) {
    if (std::any_of(input.begin(), input.end(), [](char c) { return kForbidden.find(c) != std::string_view::npos; }))
      return std::nullopt;
    // Hosts of other schemes are kept opaque: not lowercased or decoded, only controls and high
    // bytes escaped.
    return encode(input, "");
  }
  if (input.empty()) return std::nullopt;
  // Decoding comes before the checks, so an escaped forbidden byte such as "%2F" is still
  // rejected.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes above 0x7E fail instead of being converted, so non-ASCII domain names are rejected;
    // "EXAMPLE.com" becomes "example.com".
    if (u > 0x7E || u <= 0x1F || c == '%' || kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    c = lower(c);
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// Matches case-insensitively, so ".%2E" and "%2E%2E" also count.
bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special or host-carrying URL, "." and ".." resolved.
std::string parse_path(std::string_view input, bool special) {
  std::vector<std::string> segments;
  // Only one leading separator is removed; later empty segments stay, so "//a" keeps an empty
  // first segment.
  if (!input.empty() && (input.front() == '/' || (special && input.front() == '\\'))) input.remove_prefix(1);
  else if (input.empty()) return special ? "/" : "";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end >= input.size();
    // A dot segment at the very end leaves an empty segment behind, so "/a/b/.." gives "/a/" with
    // its trailing slash, and ".." at the root pops nothing.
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
  return out.empty() ? "/" : out;
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
  std::string input;
  {
    // Bytes up to 0x20 are trimmed only at the ends, while tab, LF and CR are removed anywhere in
    // the text.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
    for (char c : text)
      if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view rest = input;
  // The scheme must start with a letter and end at the first ':', so "1http:" and a text with no
  // colon both fail; it is stored lowercase.
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  std::size_t i = 0;
  while (i < rest.size() && (is_alpha(rest[i]) || is_digit(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i == rest.size() || rest[i] != ':') return std::nullopt;
  WebUrl url;
  for (char c : rest.substr(0, i)) url.scheme += lower(c);
  rest.remove_prefix(i + 1);
  const bool special = is_special(url.scheme);

  // Fragment and query come off the end first.
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), kFragmentSet);
    rest = rest.substr(0, hash);
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), special ? kSpecialQuerySet : kQuerySet);
    rest = rest.substr(0, q);
  }

  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  // Special schemes drop any run of slashes and backslashes, so "http:h" and "http:\\\\h" both
  // reach the authority "h".
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }
  // Without an authority the host stays unset, so serialize writes no "//": "mailto:a@b" keeps
  // "a@b" as its path.
  if (!has_authority) {
    if (!rest.empty() && rest.front() == '/') {
      url.path = parse_path(rest, false);
    } else {
      url.path = encode(rest, "");
    }
    return url;
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end])) ++end;
  std::string_view authority = rest.substr(0, end);
  const std::string_view path = rest.substr(end);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), kUserinfoSet);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), kUserinfoSet);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  bool in_brackets = false;
  // Colons inside brackets belong to an IPv6 host, so only the first colon after them starts the
  // port.
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host = authority.substr(0, k);
      port = authority.substr(k + 1);
      break;
    }
  }
  // A file URL may not have a port, and the host "localhost" becomes the empty host.
  if (url.scheme == "file") {
    if (port) return std::nullopt;
    if (host.empty()) {
      url.host = "";
    } else {
      auto parsed = parse_host(host, true);
      if (!parsed) return std::nullopt;
      url.host = *parsed == "localhost" ? "" : *parsed;
    }
  } else {
    if (special && host.empty()) return std::nullopt;
    // An empty host is allowed for other schemes only when neither a port nor a username comes
    // with it.
    if (!special && host.empty() && (port || !url.username.empty())) return std::nullopt;
    auto parsed = parse_host(host, special);
    if (!parsed) return std::nullopt;
    url.host = *parsed;
  }
  if (port && !port->empty()) {
    if (!std::all_of(port->begin(), port->end(), is_digit)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *port) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(value)) url.port = static_cast<std::uint16_t>(value);
  }
  url.path = parse_path(path, special);
  return url;
}

// A missing host gives an empty string, and the port is added only when one is set.
std::string WebUrl::host_port() const {
  std::string out = host.value_or("");
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string WebUrl::serialize() const {
  std::string out = scheme + ":";
  // The "//" and the authority appear only when a host is set; the userinfo and "@" appear only
  // when a username or password is present.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_port();
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Letters, digits and *-._ stay as they are, a space becomes '+', and every other byte is
// percent-escaped: "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_')
      out += ch;
    else if (ch == ' ')
      out += '+';
    else
      append_escaped(out, c);
  }
  return out;
}

}  // namespace quorlan_mcp::web
