#pragma once
// JSON values, the lenient reader's errors, and the writers.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/json/ordered_members.hpp"

namespace quorlan_mcp::json {

// A parsed JSON value. Objects keep their members in insertion order; a number keeps
// the form it was read in (unsigned, signed or floating point). Members move, never
// copy, when an object grows (OrderedMembers).
using Value = nlohmann::basic_json<OrderedMembers>;
static_assert(std::is_nothrow_move_constructible_v<Value::object_t::value_type>);

// A reader failure. `line` is 0 when the error carries no position (reads from an
// already parsed value); a read from text carries the 1-based line and the column.
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // True when the text was well-formed JSON of the wrong shape (invalid type, value or
  // length, missing or duplicate field); false for a syntax fault or an early end.
  bool data = false;
  // Where in the document the reader was: member keys joined by ".", array indexes as
  // "[n]" (e.g. "redirect_uris[0]"); empty at the top level.
  std::string path{};

  // The message, followed by " at line {} column {}" when there is a position.
  std::string to_string() const;
  // to_string() behind the path and ": " when there is a path.
  std::string to_string_with_path() const;
};

// Parses exactly one JSON value (white space around it allowed). Duplicate keys keep
// the first key's place and the last value. Nesting deeper than 127 levels fails.
std::expected<Value, ReadError> parse(std::string_view text);
// As parse, and fails with "more than {max_values} values" on a text holding more
// values than that (every scalar, array and object counts; keys do not). Counted
// while reading: the rest of such a text is never built.
std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_values);

// Compact form: no white space, members in insertion order (request bodies).
std::string to_compact(const Value& value);
// The compact form appended to `out`; reserve compact_size() first for one growth.
void append_compact(std::string& out, const Value& value);
// The length of the compact form, counted without writing it.
std::size_t compact_size(const Value& value);
// True when the compact form is certainly longer than `bytes`: looks at the value only
// until it knows, so its cost is bounded by `bytes`, not by the value.
bool compact_size_over(const Value& value, std::size_t bytes);
// Pretty form: two spaces per level, one member or element per line, ": " between
// key and value, empty containers as [] and {} (tool output).
std::string to_pretty(const Value& value);

// Appends `text` as a JSON string literal: quote and backslash escaped, \b \t \n \f \r,
// other bytes below 0x20 as \u00xx, everything else (UTF-8 included) as is.
void append_quoted(std::string& out, std::string_view text);

// Shortest round-trip form of a double, as the reader describes floats: "5.0",
// "0.1", "1e20", "1.5e-7".
std::string format_float(double value);

}  // namespace quorlan_mcp::json
