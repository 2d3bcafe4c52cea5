#pragma once
// JSON values, the lenient reader's errors, and the writers.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/json/ordered_members.hpp"

namespace quorlan_mcp::json {

// Bytes held by another owner (a mapped request body), shared rather than copied: the
// value type's binary container. A string value read from such a text may be one of
// these (see ParseOptions); text_of() reads both kinds alike.
class SharedText {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  SharedText() = default;
  SharedText(std::shared_ptr<const void> owner, std::string_view text) : owner_(std::move(owner)), text_(text) {}

  std::string_view view() const { return text_; }
  const std::shared_ptr<const void>& owner() const { return owner_; }
  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(text_.data()); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  std::uint8_t back() const { return end()[-1]; }

  // Growth, for the library's binary readers: the bytes become the text's own first.
  void push_back(std::uint8_t byte) {
    own().push_back(static_cast<char>(byte));
    text_ = *own_;
  }
  template <class It>
  const_iterator insert(const_iterator, It first, It last) {
    own().append(first, last);
    text_ = *own_;
    return end();
  }

  friend bool operator==(const SharedText& a, const SharedText& b) { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) { return a.text_ <=> b.text_; }

 private:
  std::string& own() {
    if (!own_) {
      own_ = std::make_shared<std::string>(text_);
      owner_ = own_;
    }
    return *own_;
  }

  std::shared_ptr<const void> owner_;
  std::string_view text_;
  std::shared_ptr<std::string> own_;  // set once grown
};

// A parsed JSON value. Objects keep their members in insertion order; a number keeps
// the form it was read in (unsigned, signed or floating point). Members move, never
// copy, when an object grows (OrderedMembers).
using Value = nlohmann::basic_json<OrderedMembers, std::vector, std::string, bool, std::int64_t, std::uint64_t, double,
                                   std::allocator, nlohmann::adl_serializer, SharedText>;

// A string that may share a large text with the value it was read from (a tool
// argument read from a mapped body), else holds its own.
class Text {
 public:
  Text() = default;
  explicit Text(std::string own) {
    auto held = std::make_shared<const std::string>(std::move(own));
    view_ = *held;
    owner_ = std::move(held);
  }
  Text(std::shared_ptr<const void> owner, std::string_view view) : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  friend bool operator==(const Text& a, const Text& b) { return a.view_ == b.view_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

// The subtype that marks a binary value as a shared string.
inline constexpr std::uint64_t kSharedTextSubtype = 0x5154;

// A string value whose bytes `owner` keeps alive.
Value shared_text(std::shared_ptr<const void> owner, std::string_view text);
bool is_shared_text(const Value& value);
// The text of a string value, held or shared; nullopt for any other value.
std::optional<std::string_view> text_of(const Value& value);
// Turns every shared string in `value` into a string of its own.
void unshare(Value& value);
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

// A text whose large strings are shared instead of copied: `owner` keeps `text` alive,
// and a string of at least `min_bytes` with no escape in it becomes a shared string
// (the same characters, checked as any string is).
struct SharedSource {
  std::shared_ptr<const void> owner;
  std::size_t min_bytes = 1024 * 1024;
};
std::expected<Value, ReadError> parse(std::string_view text, std::size_t max_values, const SharedSource& source);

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
