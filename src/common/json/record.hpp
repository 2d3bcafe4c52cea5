#pragma once
// Records described once. A record type declares
//
//   static constexpr std::string_view json_name = "Issue";
//   static constexpr auto json_members = std::tuple{
//       json::member("idReadable", &Issue::id_readable, json::required),
//       json::member("summary", &Issue::summary, json::null_as_default),
//       json::member("sprints", &Issue::sprints, json::omit_if_empty), ...};
//
// and that one table drives reading (from text with positions, or from a parsed
// value), writing (members in declaration order) and, for tool arguments, the JSON
// Schema. Member C++ types: std::string, Text, bool, std::int64_t, std::uint32_t, Value,
// std::optional<...> of those, std::vector<Record>, and nested records.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/deserializer.hpp"
#include "common/json/value.hpp"

namespace quorlan_mcp::json {

// How a member treats a missing key, a null value, and how it is written.
struct MemberRules {
  bool required = false;         // missing key fails with "missing field `key`"
  bool null_as_default = false;  // null reads as the default (non-optional members)
  enum class Write { Always, OmitIfEmpty, NullIfAbsent, Never } write = Write::Always;
};

inline constexpr MemberRules required{.required = true};
inline constexpr MemberRules defaulted{};
inline constexpr MemberRules null_as_default{.null_as_default = true};
// Optional absent, or list empty: the key is left out when writing.
inline constexpr MemberRules omit_if_empty{.write = MemberRules::Write::OmitIfEmpty};
// Optional absent: written as null.
inline constexpr MemberRules null_if_absent{.write = MemberRules::Write::NullIfAbsent};
inline constexpr MemberRules never_written{.write = MemberRules::Write::Never};

inline constexpr MemberRules operator|(MemberRules a, MemberRules b) {
  return {.required = a.required || b.required,
          .null_as_default = a.null_as_default || b.null_as_default,
          .write = b.write != MemberRules::Write::Always ? b.write : a.write};
}

template <class T, class M>
struct Member {
  std::string_view key;
  M T::*field;
  MemberRules rules;
  std::string_view description = {};  // tool arguments: the schema's description
};

template <class T, class M>
constexpr Member<T, M> member(std::string_view key, M T::*field, MemberRules rules = defaulted,
                              std::string_view description = {}) {
  return {key, field, rules, description};
}

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_members;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// "struct Name", the expectation text of a record.
template <Record T>
std::string struct_expecting() {
  return "struct " + std::string(T::json_name);
}

namespace detail {

template <class V>
void read_any(Deserializer& d, V& out);

template <Record T>
void read_record(Deserializer& d, T& out) {
  constexpr auto& members = T::json_members;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(members)>>;
  const std::string expecting = struct_expecting<T>();
  const StructForm form = d.begin_struct(expecting);

  auto read_member = [&](const auto& m) {
    auto& slot = out.*(m.field);
    using M = std::remove_cvref_t<decltype(slot)>;
    if constexpr (!is_optional<M>::value) {
      if (m.rules.null_as_default && d.take_null()) {
        slot = M{};
        return;
      }
    }
    read_any(d, slot);
  };

  if (form == StructForm::Object) {
    std::array<bool, count> seen{};
    std::string key;
    while (d.next_key(key)) {
      bool matched = false;
      [&]<std::size_t... I>(std::index_sequence<I...>) {
        (([&] {
           const auto& m = std::get<I>(members);
           if (matched || key != m.key) return;
           matched = true;
           if (seen[I]) throw ReadFailure{d.locate("duplicate field `" + std::string(m.key) + "`")};
           seen[I] = true;
           read_member(m);
         }()),
         ...);
      }(std::make_index_sequence<count>{});
      if (!matched) d.skip_value();
    }
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& m = std::get<I>(members);
         if (!seen[I] && m.rules.required)
           throw ReadFailure{d.locate("missing field `" + std::string(m.key) + "`")};
       }()),
       ...);
    }(std::make_index_sequence<count>{});
  } else {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (([&] {
         const auto& m = std::get<I>(members);
         if (d.next_element()) {
           read_member(m);
         } else if (m.rules.required) {
           throw ReadFailure{d.locate("invalid length " + std::to_string(I) + ", expected " + expecting +
                                      " with " + std::to_string(count) +
                                      (count == 1 ? " element" : " elements"))};
         }
       }()),
       ...);
    }(std::make_index_sequence<count>{});
  }
  d.end_struct();
}

template <class V>
void read_any(Deserializer& d, V& out) {
  if constexpr (std::is_same_v<V, std::string>) {
    d.read_string(out);
  } else if constexpr (std::is_same_v<V, Text>) {
    d.read_text(out);
  } else if constexpr (std::is_same_v<V, bool>) {
    d.read_bool(out);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    d.read_i64(out);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    d.read_u32(out);
  } else if constexpr (std::is_same_v<V, Value>) {
    d.read_value(out);
  } else if constexpr (is_optional<V>::value) {
    if (d.take_null()) {
      out.reset();
    } else {
      typename V::value_type inner{};
      read_any(d, inner);
      out = std::move(inner);
    }
  } else if constexpr (is_vector<V>::value) {
    d.begin_seq();
    out.clear();
    while (d.next_element()) {
      typename V::value_type element{};
      read_any(d, element);
      out.push_back(std::move(element));
    }
    d.end_seq();
  } else {
    static_assert(Record<V>, "unsupported member type");
    read_record(d, out);
  }
}

template <class V>
Value write_any(const V& value);

template <Record T>
Value write_record(const T& record) {
  Value out = Value::object();
  std::apply(
      [&](const auto&... m) {
        (([&] {
           const auto& slot = record.*(m.field);
           using M = std::remove_cvref_t<decltype(slot)>;
           using W = MemberRules::Write;
           if (m.rules.write == W::Never) return;
           if constexpr (is_optional<M>::value) {
             if (!slot) {
               if (m.rules.write != W::OmitIfEmpty) out[std::string(m.key)] = nullptr;
               return;
             }
           } else if constexpr (is_vector<M>::value) {
             if (slot.empty() && m.rules.write == W::OmitIfEmpty) return;
           }
           out[std::string(m.key)] = write_any(slot);
         }()),
         ...);
      },
      T::json_members);
  return out;
}

template <class V>
Value write_any(const V& value) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
                std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint32_t> ||
                std::is_same_v<V, Value>) {
    return Value(value);
  } else if constexpr (std::is_same_v<V, Text>) {
    return Value(std::string(value.view()));
  } else if constexpr (is_optional<V>::value) {
    return value ? write_any(*value) : Value(nullptr);
  } else if constexpr (is_vector<V>::value) {
    Value out = Value::array();
    for (const auto& element : value) out.push_back(write_any(element));
    return out;
  } else {
    static_assert(Record<V>, "unsupported member type");
    return write_record(value);
  }
}

// Adds to `size` about what `value` takes printed: its strings' lengths, a few bytes
// for every other member. False as soon as it passes `bound`.
template <class V>
bool add_printed_size(const V& value, std::size_t bound, std::size_t& size);

template <Record T>
bool add_record_size(const T& record, std::size_t bound, std::size_t& size) {
  return std::apply(
      [&](const auto&... m) {
        return ((size += m.key.size() + 8, size <= bound && add_printed_size(record.*(m.field), bound, size)) && ...);
      },
      T::json_members);
}

template <class V>
bool add_printed_size(const V& value, std::size_t bound, std::size_t& size) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, Text>) {
    size += value.size() + 2;
  } else if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, std::int64_t> ||
                       std::is_same_v<V, std::uint32_t>) {
    size += 8;
  } else if constexpr (std::is_same_v<V, Value>) {
    if (size > bound || compact_size_over(value, bound - size)) return false;
    size += compact_size(value);
  } else if constexpr (is_optional<V>::value) {
    return value ? add_printed_size(*value, bound, size) : (size += 4, size <= bound);
  } else if constexpr (is_vector<V>::value) {
    for (const auto& element : value)
      if (size += 4; !add_printed_size(element, bound, size)) return false;
  } else {
    static_assert(Record<V>, "unsupported member type");
    return add_record_size(value, bound, size);
  }
  return size <= bound;
}

}  // namespace detail

// Whether `value` (record, list or value) printed would take more than `bound` bytes,
// judged without printing it, from its strings' lengths and a few bytes for every other
// member; it stops as soon as it knows.
template <class T>
bool printed_size_over(const T& value, std::size_t bound) {
  std::size_t size = 0;
  return !detail::add_printed_size(value, bound, size);
}

// Reads a T (record, list, or scalar) from JSON text by the decoding rule: exactly one
// value with only white space around it; errors carry " at line {} column {}".
template <class T>
std::expected<T, ReadError> from_text(std::string_view text) {
  auto d = text_deserializer(text);
  try {
    T out{};
    detail::read_any(*d, out);
    finish_text(*d);
    return out;
  } catch (ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

namespace detail {

// A T read whole from a value deserializer.
template <class T>
std::expected<T, ReadError> read_value(Deserializer& d) {
  try {
    T out{};
    read_any(d, out);
    return out;
  } catch (ReadFailure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

}  // namespace detail

// Reads a T from an already parsed value; errors carry no position.
template <class T>
std::expected<T, ReadError> from_value(const Value& value) {
  return detail::read_value<T>(*value_deserializer(value));
}

// The same, moving strings and values out of `value` rather than copying them (a
// large string argument is not held twice).
template <class T>
std::expected<T, ReadError> from_value(Value&& value) {
  return detail::read_value<T>(*consuming_value_deserializer(value));
}

// Writes a record, list or value as a Value with members in declaration order.
template <class T>
Value to_value(const T& value) {
  return detail::write_any(value);
}

}  // namespace quorlan_mcp::json
