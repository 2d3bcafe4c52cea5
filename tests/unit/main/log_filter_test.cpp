/*
 * Table tests of LogFilter. from_setting takes an optional directive string and falls back to a
 * default filter when the string does not parse. parse reports malformed strings as errors. Each
 * Case pairs a setting with probes giving a level, a target and whether enabled should pass.
 */
#include "common/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorlan_mcp::log {
namespace {

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct Case {
  const char* name;
  std::optional<std::string> setting;  // nullopt = variable unset
  std::vector<Probe> probes;
};

// The default filter: info and above under the quorlan_mcp target, nothing from other targets. It
// is shared by every case whose setting is unset or cannot be parsed, showing that one bad
// directive falls back whole rather than being partly applied.
const std::vector<Probe> kDefaultProbes = {
    {Level::Info, "quorlan_mcp", true},
    {Level::Warn, "quorlan_mcp::web::oauth_as", true},
    {Level::Error, "quorlan_mcp::db", true},
    {Level::Debug, "quorlan_mcp", false},
    {Level::Error, "quorlan_client::client", false},
    {Level::Warn, "mcp::service", false},
};

TEST(LogFilter, Directives) {
  // An empty string or bare commas parse to no directives and pass nothing; they do not fall back.
  // A target matches by prefix, and the longest matching prefix wins. quorlan_mcp::mcp::stdio
  // passes at trace under quorlan_mcp::mcp=trace even though quorlan_mcp is set to warn. A later
  // directive for the same target replaces the earlier one. Numeric level 3 passes info but not
  // debug.
  const Case cases[] = {
      {"unset: the default", std::nullopt, kDefaultProbes},
      {"unknown level name: the default", "quorlan_mcp=verbose", kDefaultProbes},
      {"one bad directive spoils all", "debug,quorlan_mcp=loud", kDefaultProbes},
      {"leading space: the default", " info", kDefaultProbes},
      {"two equals signs: the default", "a=b=c", kDefaultProbes},
      {"level without target: the default", "=info", kDefaultProbes},
      {"empty: nothing passes", "", {{Level::Error, "quorlan_mcp", false}, {Level::Error, "x", false}}},
      {"only commas: nothing passes", ",,", {{Level::Error, "quorlan_mcp", false}}},
      {"bare level for every target",
       "debug",
       {{Level::Debug, "quorlan_client::api", true}, {Level::Trace, "quorlan_mcp", false}}},
      {"level names ignore case", "quorlan_mcp=WaRn",
       {{Level::Warn, "quorlan_mcp", true}, {Level::Info, "quorlan_mcp", false}}},
      {"numeric level", "3", {{Level::Info, "x", true}, {Level::Debug, "x", false}}},
      {"bare target passes every level",
       "quorlan_client",
       {{Level::Trace, "quorlan_client::api", true}, {Level::Error, "quorlan_mcp", false}}},
      {"target with empty level passes every level", "quorlan_mcp=", {{Level::Trace, "quorlan_mcp::x", true}}},
      {"longest prefix wins",
       "quorlan_mcp=warn,quorlan_mcp::mcp=trace",
       {{Level::Trace, "quorlan_mcp::mcp::stdio", true},
        {Level::Info, "quorlan_mcp", false},
        {Level::Warn, "quorlan_mcp::web", true}}},
      {"more specific off beats a bare level",
       "info,quorlan_mcp::web=off",
       {{Level::Error, "quorlan_mcp::web::admin", false}, {Level::Info, "quorlan_mcp", true}}},
      {"later directive for the same target wins",
       "quorlan_mcp=info,quorlan_mcp=error",
       {{Level::Warn, "quorlan_mcp", false}, {Level::Error, "quorlan_mcp", true}}},
      {"targets are case-sensitive", "QUORLAN_MCP=trace", {{Level::Error, "quorlan_mcp", false}}},
      {"span selector parses but matches no event", "quorlan_mcp[request{id=1}]=trace",
       {{Level::Error, "quorlan_mcp", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LogFilter filter = LogFilter::from_setting(c.setting);
    for (const auto& probe : c.probes)
      EXPECT_EQ(filter.enabled(probe.level, probe.target), probe.passes)
          << "level " << static_cast<int>(probe.level) << " target " << probe.target;
  }
}

TEST(LogFilter, ParseReportsMalformedDirectives) {
  EXPECT_TRUE(LogFilter::parse("info,quorlan_mcp::web=debug").has_value());
  EXPECT_TRUE(LogFilter::parse("").has_value());
  // Level 6 is out of range, a span bracket is left unclosed, and a target contains a dot: each
  // fails to parse, which is what sends from_setting to the default.
  EXPECT_FALSE(LogFilter::parse("quorlan_mcp=6").has_value());
  EXPECT_FALSE(LogFilter::parse("quorlan_mcp[unclosed=info").has_value());
  EXPECT_FALSE(LogFilter::parse("quorlan.mcp").has_value());
}

}  // namespace
}  // namespace quorlan_mcp::log
