#pragma once
// Pieces of the environment reading of AppState::from_env.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "web/app_state.hpp"

namespace quorlan_mcp::web {

// Standard-alphabet base64 with canonical "=" padding, decoded strictly. Errors:
// "Invalid symbol {byte}, offset {i}.", "Invalid input length.", "Invalid padding",
// "Invalid last symbol {byte}, offset {i}.".
common::Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// A 32-byte key from its environment variable (`name`), trimmed and decoded; the
// length error names the key (`what`: "master" or "session").
common::Result<Key32> key_from_env(const char* name, std::string_view what);

// The words of a text separated by Unicode white space, in order.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace quorlan_mcp::web
