/*
 * Parses comma-separated log directives into a list ordered most specific first, and answers
 * per-event level checks from it. parse reads each piece as a bare level or as up to two selectors
 * with an optional =level, lets a later directive replace an earlier one with the same selector,
 * and then sorts by target length. enabled takes the first non-span directive whose target is a
 * prefix of the event's target, and compares the event's verbosity with that directive's count of
 * passed levels.
 */
#include "common/log_filter.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace quorlan_mcp::log {
namespace {

// Level names and digits, as the number of levels they pass (off = 0, trace = 5).
std::optional<int> parse_level(std::string_view text) {
  // The index is the count of levels passed, matched without case: "WARN" gives 2.
  static constexpr std::array<std::string_view, 6> kNames = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (common::equal_ignoring_ascii_case(text, kNames[i])) return static_cast<int>(i);
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return text[0] - '0';
  return std::nullopt;
}

// Error needs a count of 1 and Trace needs 5, so max_level 3 passes Info, Warn and Error but not
// Debug.
int verbosity(Level level) {
  switch (level) {
    case Level::Error: return 1;
    case Level::Warn: return 2;
    case Level::Info: return 3;
    case Level::Debug: return 4;
    case Level::Trace: return 5;
  }
  return 5;
}

// Target names are word characters (non-ASCII letters included), ':' and '-'.
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == ':' || c == '-';
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  std::vector<Directive> parsed;
  std::size_t start = 0;
  // The <= lets the piece after the last comma, or the whole text when there is no comma, be read;
  // empty pieces from ",," are skipped.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = text.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;

    // A piece that names a level, such as "info", is always a bare level and never a target.
    if (auto level = parse_level(piece)) {
      parsed.push_back({std::nullopt, false, *level});
      continue;
    }
    // One or two selectors (a target and/or a bracketed span), then "=level" or
    // "=" or nothing.
    Directive d;
    d.max_level = 5;
    std::size_t pos = 0;
    int selectors = 0;
    // "foo[s]=debug" has target foo with in_span set; the bracket's contents are not kept.
    while (pos < piece.size() && selectors < 2) {
      if (piece[pos] == '[') {
        const std::size_t close = piece.find(']', pos);
        if (close == std::string_view::npos) return std::nullopt;
        d.in_span = true;
        pos = close + 1;
      } else if (is_target_char(piece[pos])) {
        const std::size_t begin = pos;
        while (pos < piece.size() && is_target_char(piece[pos])) ++pos;
        d.target = std::string(piece.substr(begin, pos - begin));
      } else {
        break;
      }
      ++selectors;
    }
    if (selectors == 0) return std::nullopt;
    // "foo=" keeps max_level 5, while "foo=bogus" or "foo!" rejects the whole list.
    if (pos < piece.size()) {
      if (piece[pos] != '=') return std::nullopt;
      const std::string_view level_text = piece.substr(pos + 1);
      if (!level_text.empty()) {
        auto level = parse_level(level_text);
        if (!level) return std::nullopt;
        d.max_level = *level;
      }
    }
    parsed.push_back(std::move(d));
  }

  // A later directive for the same selector replaces an earlier one.
  LogFilter filter;
  for (auto& d : parsed) {
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(), [&](const Directive& e) {
      return e.target == d.target && e.in_span == d.in_span;
    });
    if (same != filter.directives_.end())
      *same = std::move(d);
    else
      filter.directives_.push_back(std::move(d));
  }
  // Untargeted directives sort with key 0, so they come last, and stable_sort keeps list order
  // among equal lengths. With "info,quorlan_mcp::net=debug" the net directive is tried first.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     const std::size_t la = a.target ? a.target->size() + 1 : 0;
                     const std::size_t lb = b.target ? b.target->size() + 1 : 0;
                     return la > lb;
                   });
  return filter;
}

LogFilter LogFilter::default_filter() { return *parse(kDefaultDirectives); }

LogFilter LogFilter::from_setting(const std::optional<std::string>& value) {
  if (!value) return default_filter();
  if (auto filter = parse(*value)) return std::move(*filter);
  return default_filter();
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.in_span) continue;
    // starts_with compares bytes, so target foo also matches foobar.
    if (d.target && !target.starts_with(*d.target)) continue;
    return verbosity(level) <= d.max_level;
  }
  return false;
}

}  // namespace quorlan_mcp::log
