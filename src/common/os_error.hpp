#pragma once
#include <string>

namespace quorlan_mcp::common {

// The text of an operating-system error: "{description} (os error {number})",
// e.g. "File exists (os error 17)".
std::string os_error_text(int error_number);

}  // namespace quorlan_mcp::common
