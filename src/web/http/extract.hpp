#pragma once
// Reading a request's query, form body or JSON body into a typed value, with the
// framework's own rejections as finished responses:
//
//   query:  400 "Failed to deserialize query string: {reason}"
//   form:   415 "Form requests must have `Content-Type: application/x-www-form-urlencoded`"
//           413 "Failed to buffer the request body: length limit exceeded"
//           422 "Failed to deserialize form body: {reason}"
//   JSON:   415 "Expected request with `Content-Type: application/json`"
//           413 (as above)
//           400 "Failed to parse the request body as JSON: {reason}"
//           422 "Failed to deserialize the JSON body into the target type: {reason}"
//
// A query or form type lists its fields once:
//
//   struct AllowlistForm {
//     std::string entry;
//     static constexpr auto form_fields = std::tuple{http::form_field("entry", &AllowlistForm::entry)};
//   };
//
// Field types: std::string and std::int64_t are required ("missing field `entry`"),
// std::optional of either is optional (a present empty value is an empty text), and a
// std::vector<std::string> takes every value of its key in order (none: empty). Any
// other field given twice fails with "duplicate field `entry`"; an integer that does
// not parse with "user_id: invalid digit found in string". Unknown keys are ignored.
//
// A JSON body type is a json record (common/json/record.hpp).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/record.hpp"
#include "web/http/request.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web::http {

template <class T, class M>
struct FormField {
  std::string_view name;
  M T::*field;
};

template <class T, class M>
constexpr FormField<T, M> form_field(std::string_view name, M T::*field) {
  return {name, field};
}

namespace detail {

// The value of one field from its text, or the reason it does not fit.
std::optional<std::string> parse_form_value(std::string_view text, std::string& out);
std::optional<std::string> parse_form_value(std::string_view text, std::int64_t& out);

template <class M>
struct form_optional : std::false_type {};
template <class M>
struct form_optional<std::optional<M>> : std::true_type {};
template <>
struct form_optional<std::vector<std::string>> : std::true_type {};

template <class M>
inline constexpr bool form_repeated = std::is_same_v<M, std::vector<std::string>>;

// Reads `pairs` into a T by its form_fields; the error is the reason text.
template <class T>
std::expected<T, std::string> read_form_pairs(const FormPairs& pairs) {
  constexpr auto& fields = T::form_fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  T out{};
  bool seen[count] = {};
  std::optional<std::string> failure;
  for (const auto& [name, value] : pairs) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((failure || std::get<I>(fields).name != name
            ? void()
            : [&] {
                const auto& f = std::get<I>(fields);
                auto& slot = out.*(f.field);
                using M = std::remove_cvref_t<decltype(slot)>;
                if constexpr (form_repeated<M>) {
                  slot.emplace_back(value);
                } else {
                  if (seen[I]) {
                    failure = "duplicate field `" + std::string(f.name) + "`";
                    return;
                  }
                  seen[I] = true;
                  std::optional<std::string> bad;
                  if constexpr (form_optional<M>::value) {
                    typename M::value_type inner{};
                    bad = parse_form_value(value, inner);
                    if (!bad) slot = std::move(inner);
                  } else {
                    bad = parse_form_value(value, slot);
                  }
                  if (bad) failure = std::string(f.name) + ": " + *bad;
                }
              }()),
       ...);
    }(std::make_index_sequence<count>{});
    if (failure) return std::unexpected(std::move(*failure));
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((failure || seen[I] || form_optional<std::remove_cvref_t<decltype(out.*(std::get<I>(fields).field))>>::value
          ? void()
          : void(failure = "missing field `" + std::string(std::get<I>(fields).name) + "`")),
     ...);
  }(std::make_index_sequence<count>{});
  if (failure) return std::unexpected(std::move(*failure));
  return out;
}

// The checks before a form body is read: content type, then size. nullopt: go on.
std::optional<Response> form_precheck(const Request& request);
// The checks before a JSON body is read: content type, then size. nullopt: go on.
std::optional<Response> json_precheck(const Request& request);
Response query_rejection(std::string_view reason);
Response form_rejection(std::string_view reason);
// 400 when the body is not JSON at all (or breaks off before the typed reader's
// failure), else 422 with the typed reader's message.
Response json_rejection(const json::ReadError& error);

}  // namespace detail

// The request's query read into T (no query reads as an empty one).
template <class T>
std::expected<T, Response> extract_query(const Request& request) {
  auto value = detail::read_form_pairs<T>(request.query_pairs());
  if (!value) return std::unexpected(detail::query_rejection(value.error()));
  return std::move(*value);
}

// The application/x-www-form-urlencoded body read into T.
template <class T>
std::expected<T, Response> extract_form(const Request& request) {
  if (auto refused = detail::form_precheck(request)) return std::unexpected(std::move(*refused));
  auto value = detail::read_form_pairs<T>(parse_urlencoded(request.body));
  if (!value) return std::unexpected(detail::form_rejection(value.error()));
  return std::move(*value);
}

// The JSON body read into T (a json record, list or value).
template <class T>
std::expected<T, Response> extract_json(const Request& request) {
  if (auto refused = detail::json_precheck(request)) return std::unexpected(std::move(*refused));
  auto value = json::from_text<T>(request.body);
  if (!value) return std::unexpected(detail::json_rejection(value.error()));
  return std::move(*value);
}

}  // namespace quorlan_mcp::web::http
