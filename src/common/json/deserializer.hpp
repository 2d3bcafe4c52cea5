#pragma once
// The pull reader behind every typed read. Two sources implement it: JSON text (errors
// carry line and column) and an already parsed Value (errors carry no position).
// Failures are thrown as ReadFailure inside this module's templates and caught by
// from_text / from_value; no exception leaves the public read functions.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace quorlan_mcp::json {

struct ReadFailure {
  ReadError error;
};

enum class StructForm { Object, Array };

class Deserializer {
 public:
  virtual ~Deserializer() = default;

  // Scalars. Each fails with "invalid type: {found}, expected {what}" when the value
  // has another kind ("a string", "a boolean", "i64", "u32").
  virtual void read_string(std::string& out) = 0;
  // A string, shared with its source where the source shares it.
  virtual void read_text(Text& out) {
    std::string own;
    read_string(own);
    out = Text(std::move(own));
  }
  virtual void read_bool(bool& out) = 0;
  virtual void read_i64(std::int64_t& out) = 0;
  virtual void read_u32(std::uint32_t& out) = 0;
  // Any value, kept whole.
  virtual void read_value(Value& out) = 0;
  // Consumes the next value when it is null and says so; otherwise consumes nothing.
  virtual bool take_null() = 0;
  // Discards the next value.
  virtual void skip_value() = 0;

  // A record: an object, or an array read by position. `expecting` is "struct Name".
  virtual StructForm begin_struct(std::string_view expecting) = 0;
  // Object form: the next key, or false at the end of the object.
  virtual bool next_key(std::string& key) = 0;
  // Array form and lists: whether another element follows.
  virtual bool next_element() = 0;
  // Closes the record opened last (extra array elements fail here).
  virtual void end_struct() = 0;

  // A list: an array, else "invalid type: ..., expected a sequence".
  virtual void begin_seq() = 0;
  virtual void end_seq() = 0;

  // Gives a position to an error raised by a record's own rules (missing field,
  // duplicate field, invalid length), closing the record first as far as possible.
  virtual ReadError locate(std::string message) = 0;
};

// Reads from JSON text; finish() checks that only white space follows the value.
std::unique_ptr<Deserializer> text_deserializer(std::string_view text);
void finish_text(Deserializer& text_deserializer);
// Reads from a parsed value.
std::unique_ptr<Deserializer> value_deserializer(const Value& value);
// The same, moving strings and values out of `value` instead of copying them.
std::unique_ptr<Deserializer> consuming_value_deserializer(Value& value);

}  // namespace quorlan_mcp::json
