#pragma once
// One HTTP response: status, ordered headers (repeated Set-Cookie allowed), body.
#include <string>
#include <string_view>

#include "web/http/headers.hpp"

namespace quorlan_mcp::web::http {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // No content type, empty body.
  static Response empty(int status);
  // Content-Type "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // Content-Type "text/html; charset=utf-8".
  static Response html(int status, std::string body);
  // Content-Type "application/json"; `body` is the JSON text as it goes out.
  static Response json(int status, std::string body);
  // 302 Found with that Location, no content type, empty body.
  static Response found(std::string location);
};

// The standard reason phrase of a status ("Not Found"), empty when unknown.
std::string_view reason_phrase(int status);

}  // namespace quorlan_mcp::web::http
