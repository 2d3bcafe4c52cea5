#pragma once
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::common {

// Writes the whole text to a file descriptor. An interrupted write is tried again, and
// while a non-blocking descriptor is full (standard output and error may share such a
// file description) it waits for room. The error is the system's text of a write that
// fails otherwise, as strerror gives it.
Status write_all(int fd, std::string_view text);

}  // namespace quorlan_mcp::common
