/*
 * Implements the ordered, case-insensitive header list: fields sit in one vector in arrival order,
 * every lookup is a linear scan using same_name, and set and remove erase matching fields in place
 * so that the order of the others is kept.
 */
#include "web/http/headers.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace quorlan_mcp::web::http {

bool same_name(std::string_view a, std::string_view b) { return common::equal_ignoring_ascii_case(a, b); }

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Tab is the only control byte allowed; CR and LF are refused, so a value passing this check
    // cannot start a new header line.
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  // The first matching field keeps its position and its original name spelling; only its value is
  // replaced.
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return same_name(e.first, name); });
  if (first == entries_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  const std::string_view kept = first->first;
  // Later duplicates are erased: with [("Vary","a"), ("X","b"), ("vary","c")], set("VARY","d")
  // leaves [("Vary","d"), ("X","b")]. remove_if only moves elements after first, so the view
  // `kept` stays valid.
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const Entry& e) { return same_name(e.first, kept); }),
                 entries_.end());
}

void Headers::remove(std::string_view name) {
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return same_name(e.first, name); }),
      entries_.end());
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : entries_)
    if (same_name(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : entries_)
    if (same_name(n, name)) out.emplace_back(v);
  return out;
}

}  // namespace quorlan_mcp::web::http
