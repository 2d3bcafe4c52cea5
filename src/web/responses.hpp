#pragma once
// The answer shapes that every handler of the HTTP service ends in.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "web/http/response.hpp"

namespace quorlan_mcp::web {

// 400, text/plain, "Bad Request: " followed by the message.
http::Response bad_request(std::string_view message);

// Logs a failure at ERROR: the context as message, field `error` = the error's
// outermost text, and field `cause` = the causes beneath it when it has any.
void log_failure(std::string_view target, std::string_view context, const common::Error& error);

// The answer to a failure for want of memory (a store out of memory among them), none
// for any other: 503 text/plain "Service Unavailable: the server is busy; try again
// shortly" with Retry-After, so the client tries again rather than give up.
std::optional<http::Response> out_of_memory_answer(const common::Error& error);

// Logs with log_failure (target quorlan_mcp::web::oauth_as), then 500 text/plain
// "Internal Server Error" (out_of_memory_answer for a failure for want of memory).
http::Response internal_error(std::string_view context, const common::Error& error);

// Logs like internal_error with target quorlan_mcp::web::admin, then the HTML
// message page for 500 and "Internal Server Error" (out_of_memory_answer for a failure
// for want of memory).
http::Response html_internal_error(std::string_view context, const common::Error& error);

// 400, application/json, {"error":...,"error_description":...}.
http::Response oauth_error(std::string_view error, std::string_view description);

// 302 to the redirect URI with ("error", error) and, when given, ("state", state)
// added to its query; empty body, no cookie.
http::Response redirect_with_error(std::string_view redirect_uri, std::string_view error,
                                   const std::optional<std::string>& state);

// One slot of append_query_params: empty or a (name, value) pair.
using QuerySlot = std::optional<std::pair<std::string, std::string>>;

// The URI with the filled slots added to its query: form-urlencoded on the parsed
// URL's serialization when the URI is an absolute URL, else appended to the text
// with percent_encode_unreserved after "?" or "&".
std::string append_query_params(std::string_view uri, const std::array<QuerySlot, 2>& pairs);

// Every byte outside A-Z a-z 0-9 - . _ ~ as "%" and two upper-case hex digits.
std::string percent_encode_unreserved(std::string_view text);

}  // namespace quorlan_mcp::web
