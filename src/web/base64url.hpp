#pragma once
// Base64 texts of the web service: URL-safe without padding (RFC 4648 section 5),
// decoded strictly, and the standard alphabet with padding.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorlan_mcp::web {

std::string base64url_encode(std::span<const unsigned char> bytes);
std::string base64url_encode(std::string_view bytes);

// Nothing for a padding "=", a character outside the URL-safe alphabet, a length
// that leaves one character over, or non-zero leftover bits in the last character.
std::optional<std::string> base64url_decode(std::string_view text);

std::string base64_standard_encode(std::string_view bytes);

}  // namespace quorlan_mcp::web
