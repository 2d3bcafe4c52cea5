#pragma once
// The JSON Schema of a tool's argument type, generated from the type's member table
// once: every request for a type returns the same shared, read-only object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json/record.hpp"
#include "common/json/value.hpp"

namespace quorlan_mcp::server {

using SharedSchema = std::shared_ptr<const json::Value>;

// The four kinds an argument field can have.
enum class FieldKind { Text, U32, OptionalText, OptionalU32 };

namespace schema_detail {

template <class M>
consteval FieldKind field_kind() {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, json::Text>) {
    return FieldKind::Text;
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return FieldKind::U32;
  } else if constexpr (std::is_same_v<M, std::optional<std::string>> || std::is_same_v<M, std::optional<json::Text>>) {
    return FieldKind::OptionalText;
  } else if constexpr (std::is_same_v<M, std::optional<std::uint32_t>>) {
    return FieldKind::OptionalU32;
  } else {
    static_assert(!sizeof(M), "argument fields are strings or u32, optional or not");
  }
}

constexpr bool is_optional(FieldKind kind) {
  return kind == FieldKind::OptionalText || kind == FieldKind::OptionalU32;
}

template <class T, class M>
constexpr FieldKind member_kind(const json::Member<T, M>&) {
  return field_kind<M>();
}

// A required field must be marked required (else a missing key would read as empty),
// an optional one must not, and every field needs its description.
template <class T>
consteval bool members_consistent() {
  return std::apply(
      [](const auto&... m) {
        return (... && (m.rules.required == !is_optional(member_kind(m)) && !m.description.empty() &&
                        !m.rules.null_as_default));
      },
      T::json_members);
}

json::Value new_root();
void add_field(json::Value& root, std::string_view key, FieldKind kind, std::string_view description);
void finish(json::Value& root, std::string_view title);

}  // namespace schema_detail

// The input schema of an argument type, built from its members in declaration order.
template <json::Record T>
json::Value generate_input_schema() {
  static_assert(schema_detail::members_consistent<T>(), "inconsistent argument member table");
  json::Value root = schema_detail::new_root();
  std::apply(
      [&](const auto&... m) {
        (schema_detail::add_field(root, m.key, schema_detail::member_kind(m), m.description), ...);
      },
      T::json_members);
  schema_detail::finish(root, T::json_name);
  return root;
}

// The input schema of an argument type, built on first use.
template <json::Record T>
SharedSchema input_schema() {
  static const SharedSchema schema = std::make_shared<const json::Value>(generate_input_schema<T>());
  return schema;
}

}  // namespace quorlan_mcp::server
