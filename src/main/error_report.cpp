/*
 * Formats a start-up error and its chain of causes for standard error. The continuation lines of
 * each cause line up under that cause's first line.
 */
#include "main/error_report.hpp"

#include <cstdio>

namespace quorlan_mcp::app {
namespace {

// Appends `text`, continuing each further line after `indent`.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string format_error_report(const common::Error& error) {
  std::string out = "Error: ";
  out += error.message();
  const auto causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += "\n    ";
      append_indented(out, causes.front(), 4);
    } else {
      for (std::size_t i = 0; i < causes.size(); ++i) {
        char index[32];
        // The index takes five columns plus ": ", seven in all, which is why continuation lines
        // here are indented by 7.
        std::snprintf(index, sizeof index, "\n%5zu: ", i);
        out += index;
        append_indented(out, causes[i], 7);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace quorlan_mcp::app
