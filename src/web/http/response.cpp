/*
 * Builds responses for the common cases and maps status codes to reason phrases. Each factory
 * starts from a default Response and sets only the status, plus a Content-Type or Location header
 * and a body where its kind needs them.
 */
#include "web/http/response.hpp"

namespace quorlan_mcp::web::http {
namespace {

// The headers start empty here, so add gives exactly one Content-Type field.
Response with_type(int status, std::string_view type, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("Content-Type", std::string(type));
  r.body = std::move(body);
  return r;
}

}  // namespace

// No headers are set; a content type, if wanted, must be added by the caller.
Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) { return with_type(status, kTextPlain, std::move(body)); }
Response Response::html(int status, std::string body) { return with_type(status, kTextHtml, std::move(body)); }
Response Response::json(int status, std::string body) { return with_type(status, kApplicationJson, std::move(body)); }

// The location text is stored as given, with no encoding or validation.
Response Response::found(std::string location) {
  Response r;
  r.status = 302;
  r.headers.add("Location", std::move(location));
  return r;
}

std::string_view reason_phrase(int status) {
  // Only the codes listed below have a phrase; any other code, such as 418, falls to the default.
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An empty phrase leaves the status line with a code and no reason text.
    default: return "";
  }
}

}  // namespace quorlan_mcp::web::http
