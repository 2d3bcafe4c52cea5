#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorlan_mcp::web {

// An optional text as the store's optional views take it.
inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace quorlan_mcp::web
