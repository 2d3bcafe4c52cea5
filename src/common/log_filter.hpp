#pragma once
// The log filter: comma-separated directives of the form `target=level`, a bare
// level, or a bare target (all levels), optionally with a span selector in
// brackets. An event passes when the most specific matching directive (the
// longest target prefix; a bare level matches every target) allows its level.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace quorlan_mcp::log {

class LogFilter {
 public:
  // The filter used when the variable is unset or does not parse.
  static constexpr std::string_view kDefaultDirectives = "quorlan_mcp=info";

  // Parses a directive list; nullopt when any directive is malformed. An empty
  // list gives a filter that passes nothing.
  static std::optional<LogFilter> parse(std::string_view directives);
  // `quorlan_mcp=info`.
  static LogFilter default_filter();
  // The filter for the variable's value: unset or malformed gives the default.
  static LogFilter from_setting(const std::optional<std::string>& value);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::optional<std::string> target;
    bool in_span = false;  // only matches inside spans, which we never open
    int max_level = 0;     // number of levels passed: 0 = off, 5 = trace
  };
  std::vector<Directive> directives_;  // most specific first
};

}  // namespace quorlan_mcp::log
