/*
 * Tests log line formatting and the logging macros. format_line writes the time, a five-wide level
 * label, the target, the message and key=value fields, with optional ANSI colour codes. Control
 * characters and invalid bytes in messages and values are escaped, so an event never spreads over
 * more than one line. CapturedLines applies a filter string and collects emitted lines, letting
 * the QN_ macros be checked end to end, including that a filtered-out event's field values are
 * never built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "common/log.hpp"
#include "common/log_format.hpp"
#include "common/log_setup.hpp"
#include "main/logging.hpp"

namespace quorlan_mcp::log {
namespace {

using namespace std::chrono;

// The 5 µs part shows up as .000005 in the six fractional digits.
const system_clock::time_point kTime = sys_days{2024y / May / 1} + 12h + 3min + 4s + 5us;

TEST(LogLine, PlainLayout) {
  // INFO is right-aligned in five columns, so two spaces separate it from the time.
  EXPECT_EQ(format_line(kTime, Level::Info, "quorlan_mcp", "starting quorlan-mcp on stdio",
                        {{"instance", "https://tracker.example/"}}, false),
            "2024-05-01T12:03:04.000005Z  INFO quorlan_mcp: starting quorlan-mcp on stdio "
            "instance=https://tracker.example/\n");
  EXPECT_EQ(format_line(kTime, Level::Error, "quorlan_client::client", "x", {{"url", "u"}, {"attempt", "2"}}, false),
            "2024-05-01T12:03:04.000005Z ERROR quorlan_client::client: x url=u attempt=2\n");
}

TEST(LogLine, LevelLabelsAreFiveWide) {
  EXPECT_EQ(level_label(Level::Trace), "TRACE");
  EXPECT_EQ(level_label(Level::Debug), "DEBUG");
  EXPECT_EQ(level_label(Level::Info), " INFO");
  EXPECT_EQ(level_label(Level::Warn), " WARN");
  EXPECT_EQ(level_label(Level::Error), "ERROR");
}

// Strips every code from ESC through its 'm'; what remains must equal the plain line, so colour
// only adds codes.
TEST(LogLine, ColourKeepsTheTextBetweenCodes) {
  const std::string coloured = format_line(kTime, Level::Warn, "t", "m", {{"k", "v"}}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, format_line(kTime, Level::Warn, "t", "m", {{"k", "v"}}, false));
}

TEST(LogLine, ControlCharactersInMessageAndValuesAreEscaped) {
  const struct {
    std::string raw;
    std::string shown;
  } cases[] = {
      {"plain \"quoted\" back\\slash", "plain \"quoted\" back\\slash"},
      {"a\nb", "a\\nb"},
      {"x\r\n2024-05-01T00:00:00.000000Z ERROR quorlan_mcp: forged", "x\\r\\n2024-05-01T00:00:00.000000Z ERROR quorlan_mcp: forged"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"bell\x07", "bell\\u{7}"},
      {"del\x7f", "del\\u{7f}"},
      {"csi\xC2\x9B" "31m", "csi\\u{9b}31m"},
      {"next line\xC2\x85", "next line\\u{85}"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u{2028}para\\u{2029}"},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"lone \x9B byte", "lone \\x9B byte"},
      {"cut \xC3", "cut \\xC3"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(format_line(kTime, Level::Debug, "t", c.raw, {{"v", c.raw}}, false),
              "2024-05-01T12:03:04.000005Z DEBUG t: " + c.shown + " v=" + c.shown + "\n");
    // With colour, the value's own codes are escaped; the formatter's are not.
    const std::string coloured = format_line(kTime, Level::Debug, "t", c.raw, {{"v", c.raw}}, true);
    EXPECT_NE(coloured.find("\x1b[2m=\x1b[0m" + c.shown + "\n"), std::string::npos) << coloured;
  }
}

TEST(LogEvents, ARequestValueCannotAddALine) {
  CapturedLines captured("trace");
  const std::string tool = "list_issues\n2024-05-01T00:00:00.000000Z  INFO quorlan_mcp: forged";
  // The tool name carries a newline and a forged log line, and the field carries CR LF. Both are
  // escaped, leaving exactly one newline, at the end.
  QN_INFO("quorlan_mcp", "Enqueueing task for tool call: " + tool, {"header", "a\r\nb"});
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
  EXPECT_TRUE(lines[0].ends_with("call: list_issues\\n2024-05-01T00:00:00.000000Z  INFO quorlan_mcp: forged "
                                 "header=a\\r\\nb\n"))
      << lines[0];
}

TEST(LogLine, TimeHasSixFractionalDigits) {
  // 999999 µs is printed as is, not rounded up into the next year.
  EXPECT_EQ(format_time(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999999us),
            "1999-12-31T23:59:59.999999Z");
  EXPECT_EQ(format_time(sys_days{2025y / January / 2}), "2025-01-02T00:00:00.000000Z");
}

TEST(LogEvents, StdioStartAndShutdown) {
  // The filter admits info for quorlan_mcp, so both the start and the shutdown lines are captured.
  CapturedLines captured("quorlan_mcp=info");
  app::log_stdio_start("http://tracker.local/");
  app::log_shutdown_received();
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" INFO quorlan_mcp: starting quorlan-mcp on stdio instance=http://tracker.local/\n"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" INFO quorlan_mcp: received shutdown signal, exiting\n")) << lines[1];
}

TEST(LogEvents, FilterIsConsultedBeforeFormatting) {
  CapturedLines captured("quorlan_mcp=warn");
  int built = 0;
  auto value = [&] {
    ++built;
    return std::string("v");
  };
  // This event is below the warn filter, and its field expression is never evaluated, so built
  // counts only the warn event.
  QN_INFO("quorlan_mcp", "dropped", {"k", value()});
  QN_WARN("quorlan_mcp::web", "kept", {"k", value()});
  EXPECT_EQ(built, 1);
  ASSERT_EQ(captured.lines().size(), 1u);
  EXPECT_TRUE(captured.contains("quorlan_mcp::web: kept k=v"));
}

}  // namespace
}  // namespace quorlan_mcp::log
