// Pull reader over an already parsed Value; its errors carry no position.
#include <vector>

#include "common/json/describe.hpp"
#include "common/json/deserializer.hpp"

namespace quorlan_mcp::json {
namespace {

using namespace detail;

// Names what was found for the reader's type and value errors; a shared string is described by its
// text like any string, and any other binary value counts as a unit value.
std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned: return describe_unsigned(v.get<std::uint64_t>());
    case Value::value_t::number_integer: return describe_signed(v.get<std::int64_t>());
    case Value::value_t::number_float: return describe_float(v.get<double>());
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary:
      if (is_shared_text(v)) return describe_string(v.get_binary().view());
      return "unit value";
    default: return "unit value";
  }
}

// Errors read from a parsed value carry no position, so line stays 0; data is set because the
// input was already well-formed JSON of the wrong shape.
ReadFailure failure(std::string message) {
  ReadFailure out{ReadError{std::move(message)}};
  out.error.data = true;
  return out;
}

// take() only returns the value under next_ and never moves on: next_key and next_element point
// next_ at the next child. frames_ stacks the open containers, each with the index of its next
// child.
class ValueDeserializer final : public Deserializer {
 public:
  // Consuming, it moves strings and values out of `root` (which the caller gave up)
  // instead of copying them.
  ValueDeserializer(const Value& root, bool consume) : next_(&root), consume_(consume) {}

  // A shared string is copied into `out` even when consuming, because its bytes belong to the
  // owner, not to the value.
  void read_string(std::string& out) override {
    const Value& v = take();
    if (is_shared_text(v)) {
      out = v.get_binary().view();
      return;
    }
    if (!v.is_string()) throw failure(invalid_type(describe(v), kExpectString));
    // The const_cast is only reached when consuming, where the caller handed over a mutable root;
    // the root's string is left moved-from.
    if (consume_)
      out = std::move(const_cast<Value&>(v).get_ref<std::string&>());
    else
      out = v.get_ref<const std::string&>();
  }

  void read_bool(bool& out) override {
    const Value& v = take();
    if (!v.is_boolean()) throw failure(invalid_type(describe(v), kExpectBool));
    out = v.get<bool>();
  }

  void read_i64(std::int64_t& out) override {
    const Value& v = take();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      // 9223372036854775808 is read as unsigned and exceeds INT64_MAX, so it fails as an invalid
      // value rather than an invalid type.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) throw failure(invalid_value(describe(v), kExpectI64));
      out = static_cast<std::int64_t>(u);
    } else if (v.is_number_integer()) {
      out = v.get<std::int64_t>();
    } else {
      throw failure(invalid_type(describe(v), kExpectI64));
    }
  }

  void read_u32(std::uint32_t& out) override {
    const Value& v = take();
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > UINT32_MAX) throw failure(invalid_value(describe(v), kExpectU32));
      out = static_cast<std::uint32_t>(u);
    } else if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      // A signed value is range-checked on both ends: -1 or 4294967296 fails as an invalid value.
      if (i < 0 || i > static_cast<std::int64_t>(UINT32_MAX)) throw failure(invalid_value(describe(v), kExpectU32));
      out = static_cast<std::uint32_t>(i);
    } else {
      throw failure(invalid_type(describe(v), kExpectU32));
    }
  }

  void read_text(Text& out) override {
    const Value& v = take();
    // The Text shares the owner, so a large argument read from a mapped body is never copied here.
    if (is_shared_text(v)) {
      const SharedText& shared = v.get_binary();
      out = Text(shared.owner(), shared.view());
      return;
    }
    if (!v.is_string()) throw failure(invalid_type(describe(v), kExpectString));
    if (consume_)
      out = Text(std::move(const_cast<Value&>(v).get_ref<std::string&>()));
    else
      out = Text(v.get_ref<const std::string&>());
  }

  void read_value(Value& out) override {
    if (consume_)
      out = std::move(const_cast<Value&>(take()));
    else
      out = take();
  }

  bool take_null() override {
    if (!next_->is_null()) return false;
    take();
    return true;
  }

  void skip_value() override { take(); }

  // Either an object (members by key) or an array (fields by position) is accepted; the returned
  // form tells the caller whether to loop on next_key or on next_element.
  StructForm begin_struct(std::string_view expecting) override {
    const Value& v = take();
    if (!v.is_object() && !v.is_array()) throw failure(invalid_type(describe(v), expecting));
    frames_.push_back(Frame{&v});
    return v.is_object() ? StructForm::Object : StructForm::Array;
  }

  bool next_key(std::string& key) override {
    Frame& frame = frames_.back();
    // Only valid after begin_struct returned Object: get_ref on an array frame throws.
    const auto& members = frame.container->get_ref<const Value::object_t&>();
    if (frame.index >= members.size()) return false;
    const auto& entry = *(members.begin() + static_cast<std::ptrdiff_t>(frame.index++));
    key = entry.first;
    next_ = &entry.second;
    return true;
  }

  bool next_element() override {
    Frame& frame = frames_.back();
    if (frame.index >= frame.container->size()) return false;
    next_ = &(*frame.container)[frame.index++];
    return true;
  }

  void end_struct() override {
    // Copied before pop_back destroys it. An array with elements left unread (three elements, two
    // fields) fails; unread object members are not checked.
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.container->is_array() && frame.index < frame.container->size())
      throw failure("invalid length " + std::to_string(frame.container->size()) +
                    ", expected fewer elements in array");
  }

  void begin_seq() override {
    const Value& v = take();
    if (!v.is_array()) throw failure(invalid_type(describe(v), kExpectSeq));
    frames_.push_back(Frame{&v});
  }

  // Unlike end_struct, leftover elements are not checked here.
  void end_seq() override { frames_.pop_back(); }

  ReadError locate(std::string message) override { return failure(std::move(message)).error; }

 private:
  struct Frame {
    const Value* container;
    std::size_t index = 0;
  };

  const Value& take() { return *next_; }

  const Value* next_;
  const bool consume_;
  std::vector<Frame> frames_;
};

}  // namespace

// The root must outlive the reader, which points into it; strings and values are copied out.
std::unique_ptr<Deserializer> value_deserializer(const Value& value) {
  return std::make_unique<ValueDeserializer>(value, false);
}

// Strings and values read from `value` are moved out of it, so it should not be used afterwards.
std::unique_ptr<Deserializer> consuming_value_deserializer(Value& value) {
  return std::make_unique<ValueDeserializer>(value, true);
}

}  // namespace quorlan_mcp::json
