#pragma once
// The id of a request found without reading its message: one pass over the text that
// follows the project's JSON reader in every rule that decides whether a text reads,
// and builds nothing but the id it returns.
#include <optional>
#include <span>
#include <string_view>

#include "common/json/value.hpp"

namespace quorlan_mcp::mcp {

// The id decode() gives a message with a "method" (a request, or one it refuses): a
// string or an integer. Nothing when the text does not read (as json::parse with
// kMaxMessageValues reads it), is no object, has no "method" or no valid "id". Keys
// count as decoded and a repeated key by its last value. `pieces` hold the text's
// bytes, in order. Throws std::bad_alloc only when a string id cannot be made.
std::optional<json::Value> scan_request_id(std::span<const std::string_view> pieces);

}  // namespace quorlan_mcp::mcp
