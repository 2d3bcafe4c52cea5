#pragma once
// Reading environment variables with the error texts of the start-up reports.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace quorlan_mcp::common {

// The value of `name`. Unset: the error "environment variable not found"; not
// UTF-8: "environment variable was not valid unicode: " and the quoted raw value.
common::Result<std::string> env_var(const char* name);

// QUORLAN_BASE_URL exactly as set, checked to be an absolute URL; the errors
// "QUORLAN_BASE_URL environment variable is required" and "QUORLAN_BASE_URL is
// not a valid URL: {}" with the cause beneath.
common::Result<std::string> read_base_url();

}  // namespace quorlan_mcp::common
