#pragma once
// Absolute URLs parsed and serialized by the rules of the WHATWG URL Standard, as far
// as this service needs them: lower-cased scheme and host, IPv4 numbers in dotted
// decimal, IPv6 compressed in brackets, default ports dropped, "." and ".." segments
// resolved, "/" as the path of a special URL without one, percent-encoding of the
// characters each part may not hold. Windows drive letters in file URLs get no
// special treatment.
//
// The texts of the failures are the parser's: "relative URL without a base", "empty
// host", "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "invalid international domain name".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::url {

struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialized: "example.com", "127.0.0.1", "[::1]"; "" for file
  std::optional<std::uint16_t> port;    // absent when none or the scheme's default
  std::string path;                     // "/a/b", or the opaque path of "mailto:x"
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string serialize() const;
  // host, and ":" port when one is named.
  std::string host_port() const;
};

// The text parsed as an absolute URL, or the parser's error. A domain beyond ASCII
// would need IDNA to be serialized, which this parser does not do: it fails with
// "invalid international domain name".
common::Result<Url> parse(std::string_view text);

// Whether the text parses as an absolute URL. Here a domain beyond ASCII passes when
// it is well-formed UTF-8 without forbidden characters, since nothing needs its ASCII
// form.
common::Status check_absolute(std::string_view text);

}  // namespace quorlan_mcp::url
