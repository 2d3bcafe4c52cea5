#pragma once
// Reads a record from JSON text or from a parsed value and reports either its
// pretty written form or the reader's error text.
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/json/value.hpp"

namespace model_test {

namespace json = quorlan_mcp::json;

enum class Source { Text, Value };

struct Outcome {
  bool ok = false;
  std::string text;  // pretty written form, or the error text
};

template <class T>
Outcome read_as(std::string_view input, Source source) {
  std::expected<T, json::ReadError> read = [&]() -> std::expected<T, json::ReadError> {
    if (source == Source::Text) return json::from_text<T>(input);
    auto parsed = json::parse(input);
    if (!parsed) return std::unexpected(parsed.error());
    return json::from_value<T>(*parsed);
  }();
  if (!read) return {false, read.error().to_string()};
  return {true, json::to_pretty(json::to_value(*read))};
}

using Reader = Outcome (*)(std::string_view, Source);

// The pretty form of compact JSON text, keeping its member order.
inline std::string pretty(std::string_view compact) {
  auto parsed = json::parse(compact);
  return parsed ? json::to_pretty(*parsed) : "unparsable expectation: " + parsed.error().to_string();
}

}  // namespace model_test
