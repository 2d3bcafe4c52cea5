/*
 * Implements the non-template parts of request extraction: the field parsers that read_form_pairs
 * calls for string and integer fields, the checks that run before a form or JSON body is read, and
 * the builders of the rejection responses with their fixed status codes and texts. Each precheck
 * tests the content type before the size flag, so a request with a wrong type and an oversized
 * body answers 415, not 413.
 */
#include "web/http/extract.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "common/text.hpp"

namespace quorlan_mcp::web::http {
namespace detail {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Shared by both prechecks so that form and JSON bodies over the limit answer with the same 413
// text.
Response over_limit() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

bool is_token_char(char c) {
  // Only ASCII letters, digits and these nine symbols may appear in the type or subtype; any other
  // byte, such as a space inside the essence, makes the content type not JSON.
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
}

// "application/json", "application/ld+json; charset=utf-8", ... (type compared
// without regard to case).
bool is_json_content_type(std::string_view value) {
  // Parameters after the first ";" are ignored, and so is whitespace just before it:
  // "application/ld+json ; charset=utf-8" gives the essence "application/ld+json".
  const std::size_t semi = value.find(';');
  std::string_view essence = value.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  if (!std::all_of(type.begin(), type.end(), is_token_char) || !std::all_of(subtype.begin(), subtype.end(), is_token_char))
    return false;
  // The subtype is lowered before its comparisons, so "application/JSON" passes; "text/json" fails
  // here.
  if (!common::equal_ignoring_ascii_case(type, "application")) return false;
  const std::string sub = common::ascii_lowered(subtype);
  if (sub == "json") return true;
  // A structured suffix counts: "ld+json" splits at its last "+" into "json" and passes, while
  // "json-seq" and "jsonx" fail.
  const std::size_t plus = sub.rfind('+');
  return plus != std::string::npos && sub.substr(plus + 1) == "json";
}

}  // namespace

// Any text, including the empty one, is a valid string value, so this overload never returns a
// reason.
std::optional<std::string> parse_form_value(std::string_view text, std::string& out) {
  out = std::string(text);
  return std::nullopt;
}

std::optional<std::string> parse_form_value(std::string_view text, std::int64_t& out) {
  // A sign alone, an empty text, inner spaces or a decimal point all fail before any digit is
  // accumulated.
  if (text.empty()) return "cannot parse integer from empty string";
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "invalid digit found in string";
  // Accumulate towards the sign so that the minimum value fits.
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (negative) {
      // The bound is checked before multiplying so that nothing overflows: for -922337203685477580
      // and a next digit 8 the bound is exactly that value, giving the int64 minimum; for digit 9
      // the bound truncates to -922337203685477579 and the number is refused.
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return "number too small to fit in target type";
      value = value * 10 - d;
    } else {
      // For 922337203685477580 a next digit 7 passes and gives the int64 maximum; digit 8 makes
      // the bound 922337203685477579, so the number is refused.
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return "number too large to fit in target type";
      value = value * 10 + d;
    }
  }
  out = value;
  return std::nullopt;
}

std::optional<Response> form_precheck(const Request& request) {
  const auto type = request.headers.get("content-type");
  // The prefix test accepts parameters such as "; charset=utf-8" after the form type; a missing
  // header answers 415 like a wrong one.
  if (!type || !type->starts_with(kFormType))
    return Response::text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
  if (request.body_over_limit) return over_limit();
  return std::nullopt;
}

std::optional<Response> json_precheck(const Request& request) {
  const auto type = request.headers.get("content-type");
  if (!type || !is_json_content_type(*type))
    return Response::text(415, "Expected request with `Content-Type: application/json`");
  if (request.body_over_limit) return over_limit();
  return std::nullopt;
}

Response query_rejection(std::string_view reason) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(reason));
}

Response form_rejection(std::string_view reason) {
  return Response::text(422, "Failed to deserialize form body: " + std::string(reason));
}

Response json_rejection(const json::ReadError& error) {
  // A ReadError without data marks text that is not JSON at all, answered 400; otherwise the JSON
  // parsed but did not fit the target type, answered 422.
  if (!error.data) return Response::text(400, "Failed to parse the request body as JSON: " + error.to_string_with_path());
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.to_string_with_path());
}

}  // namespace detail
}  // namespace quorlan_mcp::web::http
