/*
 * Formats an operating-system error number as the system's description followed by the number.
 */
#include "common/os_error.hpp"

#include <system_error>

namespace quorlan_mcp::common {

std::string os_error_text(int error_number) {
  return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quorlan_mcp::common
