/*
 * Tests format_error_report. The top message follows "Error: ". After a blank line comes "Caused
 * by:" with each cause indented four spaces. A single cause is unnumbered; several are numbered
 * from 0. Later lines of a multi-line cause line up under the start of its text.
 */
#include "main/error_report.hpp"

#include <gtest/gtest.h>

namespace quorlan_mcp::app {
namespace {

// Starts from the last text as the root cause and wraps each earlier text around it as context,
// walking backwards, so {"top", "middle", "bottom"} reports "top" first. texts must not be empty.
common::Error chain(std::vector<std::string> texts) {
  common::Error error(texts.back());
  for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) error = std::move(error).context(*it);
  return error;
}

TEST(ErrorReport, Layouts) {
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string report;
  };
  const Case cases[] = {
      {"no cause", {"unknown transport sse; expected `stdio` or `http`"},
       "Error: unknown transport sse; expected `stdio` or `http`\n"},
      {"one cause",
       {"QUORLAN_BASE_URL environment variable is required", "environment variable not found"},
       "Error: QUORLAN_BASE_URL environment variable is required\n\nCaused by:\n    environment variable not found\n"},
      {"numbered causes",
       {"top", "middle", "bottom"},
       "Error: top\n\nCaused by:\n    0: middle\n    1: bottom\n"},
      {"one multi-line cause", {"top", "line one\nline two"}, "Error: top\n\nCaused by:\n    line one\n    line two\n"},
      {"numbered multi-line causes",
       {"top", "a\nb", "c"},
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(chain(c.chain)), c.report);
  }
}

TEST(ErrorReport, IndexesAreRightAlignedInFiveColumns) {
  std::vector<std::string> texts{"top"};
  // Eleven causes, c0 to c10, need two-digit indexes. In a five-column field, "9:" gets four
  // spaces of padding and "10:" gets three.
  for (int i = 0; i < 11; ++i) texts.push_back("c" + std::to_string(i));
  const std::string report = format_error_report(chain(texts));
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace quorlan_mcp::app
