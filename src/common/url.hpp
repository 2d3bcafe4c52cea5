#pragma once
// Checking that a text is an absolute URL by the rules of the WHATWG URL parser.
// The texts of the failures are the parser's: "relative URL without a base",
// "empty host", "invalid port number", "invalid IPv4 address", "invalid IPv6
// address", "invalid domain character", "invalid international domain name".
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::url {

common::Status check_absolute(std::string_view text);

}  // namespace quorlan_mcp::url
