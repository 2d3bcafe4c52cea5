#pragma once
// The layout of one log line:
//   2024-05-01T12:00:00.123456Z  INFO quorlan_mcp: message name=value
// With colour on, the level is coloured by severity and the time, target and
// punctuation are dimmed; the text between the codes stays the same.
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/log.hpp"

namespace quorlan_mcp::log {

// RFC 3339 in UTC with six fractional digits and "Z".
std::string format_time(std::chrono::system_clock::time_point time);

// The five-character label: "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
std::string_view level_label(Level level);

// One whole line, ending with a line feed. The message and the field values go
// through common::escape_controls, so a value taken from a request can neither end
// the line early nor restyle the terminal.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields, bool colour);

}  // namespace quorlan_mcp::log
