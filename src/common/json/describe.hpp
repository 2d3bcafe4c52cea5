#pragma once
// Texts shared by the two deserializers: how a found value is described in
// "invalid type" and "invalid value" messages.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlan_mcp::json::detail {

std::string describe_string(std::string_view text);  // string "..." with escapes
std::string describe_unsigned(std::uint64_t value);  // integer `5`
std::string describe_signed(std::int64_t value);     // integer `-5`
std::string describe_float(double value);            // floating point `5.0`

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);

inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectSeq = "a sequence";

}  // namespace quorlan_mcp::json::detail
