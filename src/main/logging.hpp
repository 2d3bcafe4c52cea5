#pragma once
// Logging set-up and the log events of the process entry.
#include <string_view>

namespace quorlan_mcp::app {

// Installs the process-wide subscriber: the filter from QN_MCP_LOG (unset, not
// UTF-8 or malformed: "quorlan_mcp=info"; empty: nothing), lines on standard
// error, coloured unless NO_COLOR is set and not empty. False when a subscriber
// was installed before.
bool init_logging();

// Colour unless NO_COLOR holds a non-empty value.
bool colour_wanted();

// INFO "starting quorlan-mcp on stdio" with `instance`.
void log_stdio_start(std::string_view instance);
// INFO "received shutdown signal, exiting".
void log_shutdown_received();

}  // namespace quorlan_mcp::app
