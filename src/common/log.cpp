// Minimal sink until the configurable subscriber is installed: nothing is logged.
#include "common/log.hpp"

namespace quorlan_mcp::log {

bool enabled(Level, std::string_view) { return false; }

void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace quorlan_mcp::log
