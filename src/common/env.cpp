/*
 * Reads environment variables as UTF-8 text, and the base URL setting, checked to be absolute,
 * with each failure wrapped under a message that names the variable.
 */
#include "common/env.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/text.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"

namespace quorlan_mcp::common {

common::Result<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return common::fail("environment variable not found");
  std::string text(value);
  // A value that is not UTF-8 is refused rather than passed on, and the error carries its raw
  // bytes, quoted.
  if (!is_valid_utf8(text)) return common::fail("environment variable was not valid unicode: " + debug_quoted(text));
  return text;
}

common::Result<std::string> read_base_url() {
  auto base_url = env_var("QUORLAN_BASE_URL");
  // The "not found" cause stays beneath the new top message.
  if (!base_url) return std::unexpected(std::move(base_url.error()).context("QUORLAN_BASE_URL environment variable is required"));
  if (auto valid = url::check_absolute(*base_url); !valid)
    return std::unexpected(std::move(valid.error()).context("QUORLAN_BASE_URL is not a valid URL: " + *base_url));
  return base_url;
}

}  // namespace quorlan_mcp::common
