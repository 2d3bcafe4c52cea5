#pragma once
// The report of a start-up error on standard error:
//   Error: <message>
//
//   Caused by:
//       <cause>                  (one cause)
//       0: <cause>               (several, numbered in five columns)
#include <string>

#include "common/error.hpp"

namespace quorlan_mcp::app {

std::string format_error_report(const common::Error& error);

}  // namespace quorlan_mcp::app
