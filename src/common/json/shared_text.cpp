// Shared strings: the binary values that stand for strings held by another owner.
#include <vector>

#include "common/json/value.hpp"

namespace quorlan_mcp::json {

Value shared_text(std::shared_ptr<const void> owner, std::string_view text) {
  // The subtype tag is what is_shared_text, and through it text_of, uses to tell this binary from
  // any other.
  return Value::binary(SharedText(std::move(owner), text), kSharedTextSubtype);
}

bool is_shared_text(const Value& value) {
  if (!value.is_binary()) return false;
  const auto& binary = value.get_binary();
  return binary.has_subtype() && binary.subtype() == kSharedTextSubtype;
}

std::optional<std::string_view> text_of(const Value& value) {
  // Plain strings and shared strings both come back as views; every other kind of value, null
  // included, gives nullopt.
  if (value.is_string()) return std::string_view(value.get_ref<const std::string&>());
  if (is_shared_text(value)) return value.get_binary().view();
  return std::nullopt;
}

void unshare(Value& value) {
  // Uses an explicit stack instead of recursion, so deep nesting costs heap rather than call
  // stack. Each shared string found is replaced by an owned std::string with the same bytes.
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* next = pending.back();
    pending.pop_back();
    if (is_shared_text(*next)) {
      *next = std::string(next->get_binary().view());
    } else if (next->is_object()) {
      for (auto& member : next->get_ref<Value::object_t&>()) pending.push_back(&member.second);
    } else if (next->is_array()) {
      for (auto& element : *next) pending.push_back(&element);
    }
  }
}

}  // namespace quorlan_mcp::json
