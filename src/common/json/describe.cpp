/*
 * Builds the texts of type and value mismatch errors. A found value is described by its kind and
 * its shown value, and invalid_type or invalid_value joins that description with what was
 * expected, as in "invalid type: integer `5`, expected a string".
 */
#include "common/json/describe.hpp"

#include "common/json/value.hpp"
#include "common/text.hpp"

namespace quorlan_mcp::json::detail {

std::string describe_string(std::string_view text) { return "string " + common::debug_quoted(text); }

std::string describe_unsigned(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_signed(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string describe_float(double value) { return "floating point `" + format_float(value) + "`"; }

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

// Has the same shape as invalid_type. The readers use it when the kind fits but the value does
// not, such as a number outside u32.
std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

}  // namespace quorlan_mcp::json::detail
